#include "qvrx_rs/bls/fp2.hpp"

namespace qvrx_rs::bls {

namespace {

// 1/2 in Fp: (p + 1) / 2.
constexpr Fp HALF = Fp::from_canonical(shift_right(add_small(fp_detail::P, 1), 1));

}  // namespace

Fp2 inverse(const Fp2& a) {
  Fp inv_norm = inverse(norm(a));
  return {a.c0 * inv_norm, -(a.c1 * inv_norm)};
}

Fp2 inverse_vartime(const Fp2& a) {
  Fp inv_norm = inverse_vartime(norm(a));
  return {a.c0 * inv_norm, -(a.c1 * inv_norm)};
}

// For p = 3 mod 4, a is a square in Fp2 exactly when its norm n is a square in
// Fp. With s = sqrt(n), c = (a0 + s)/2 and w = c^((p-3)/4): when c is a square
// the root is w c + (a1 w / 2) i; otherwise (a0 - s)/2 = -a1^2/(4c) is the
// square and the root is a1 w / 2 - (w c) i. The inverse square roots come out
// of the same exponentiation as the roots, so no inversion is needed.
bool sqrt_vartime(const Fp2& a, Fp2& out) {
  if (a.c1.is_zero()) {
    Fp root;
    if (sqrt_vartime(a.c0, root)) {
      out = {root, Fp::zero()};
      return true;
    }
    // -1 is no square, so -a0 is one: (root i)^2 = -root^2 = a0.
    if (!sqrt_vartime(-a.c0, root)) return false;
    out = {Fp::zero(), root};
    return true;
  }
  Fp n = norm(a);
  Fp t = pow_p_minus_3_over_4(n);
  if (!(square(t) * n == Fp::one())) return false;  // the norm is no square
  return sqrt_from_norm_root_vartime(a, n * t, out);
}

bool sqrt_from_norm_root_vartime(const Fp2& a, const Fp& norm_root, Fp2& out) {
  Fp c = (a.c0 + norm_root) * HALF;
  Fp w = pow_p_minus_3_over_4(c);
  Fp character = square(w) * c;
  Fp2 root;
  if (character == Fp::one()) {
    // x0 = sqrt(c) = w c and 1/x0 = w.
    root = {w * c, a.c1 * w * HALF};
  } else {
    // w^2 c = -1: sqrt((a0 - s)/2) = a1 w / 2, and x1 = a1 / (2 x0) = -w c.
    root = {a.c1 * w * HALF, -(w * c)};
  }
  if (!(square(root) == a)) return false;
  out = root;
  return true;
}

bool sgn0(const Fp2& a) {
  Limbs<6> c0 = a.c0.to_canonical();
  Limbs<6> c1 = a.c1.to_canonical();
  bool sign0 = (c0[0] & 1) != 0;
  bool zero0 = is_zero_ct(c0) != 0;
  bool sign1 = (c1[0] & 1) != 0;
  return sign0 || (zero0 && sign1);
}

bool is_lexicographically_largest(const Fp2& a) {
  if (a.c1.is_zero()) return is_lexicographically_largest(a.c0);
  return is_lexicographically_largest(a.c1);
}

}  // namespace qvrx_rs::bls
