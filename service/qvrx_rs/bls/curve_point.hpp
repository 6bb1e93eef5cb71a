#pragma once
// Points of a short Weierstrass curve y^2 = x^3 + b (a = 0) in homogeneous
// projective coordinates (X : Y : Z), x = X/Z, y = Y/Z, identity (0 : 1 : 0).
//
// Addition and doubling use the complete formulas of Renes, Costello and
// Batina (2016): one branch-free formula for every pair of inputs, identity
// and equal points included, which is what makes the constant-time scalar
// multiplication simple. `Curve` supplies the field type, b, and a cheap
// product by 3b.

#include <cstddef>
#include <cstdint>

#include "qvrx_rs/bls/limbs.hpp"

namespace qvrx_rs::bls {

template <class Curve>
struct ProjectivePoint {
  using Field = typename Curve::Field;
  Field x = Field::zero();
  Field y = Field::one();
  Field z = Field::zero();

  static ProjectivePoint identity() { return ProjectivePoint{}; }
  static ProjectivePoint from_affine(const Field& ax, const Field& ay) { return {ax, ay, Field::one()}; }
  bool is_identity() const { return z.is_zero(); }
};

namespace detail {

// The steps that the full and the mixed RCB addition share once they have
// t0 = X1 X2, t1 = Y1 Y2, t3 = X1 Y2 + X2 Y1, t4 = Y1 Z2 + Y2 Z1,
// y = X1 Z2 + X2 Z1 and z = Z1 Z2 (Z1 alone in the mixed form); t0, t1 and
// y are used up. Always inlined, so that both additions keep the code of one
// straight formula.
template <class Curve>
[[gnu::always_inline]] inline ProjectivePoint<Curve> rcb_add_finish(typename Curve::Field& t0,
                                                                    typename Curve::Field& t1,
                                                                    const typename Curve::Field& z,
                                                                    const typename Curve::Field& t3,
                                                                    const typename Curve::Field& t4,
                                                                    typename Curve::Field& y3) {
  using F = typename Curve::Field;
  F x3 = t0 + t0;
  t0 = x3 + t0;
  F t2 = Curve::mul_by_b3(z);
  F z3 = t1 + t2;
  t1 = t1 - t2;
  y3 = Curve::mul_by_b3(y3);
  // The three pairs of products are summed before their reduction.
  x3 = mul_sub(t3, t1, t4, y3);
  const F y_sum = mul_add(t1, z3, y3, t0);
  z3 = mul_add(z3, t4, t0, t3);
  return {x3, y_sum, z3};
}

}  // namespace detail

template <class Curve>
ProjectivePoint<Curve> point_add(const ProjectivePoint<Curve>& p, const ProjectivePoint<Curve>& q) {
  using F = typename Curve::Field;
  F t0 = p.x * q.x;
  F t1 = p.y * q.y;
  F t2 = p.z * q.z;
  F t3 = (p.x + p.y) * (q.x + q.y);
  F t4 = t0 + t1;
  t3 = t3 - t4;
  t4 = (p.y + p.z) * (q.y + q.z);
  F x3 = t1 + t2;
  t4 = t4 - x3;
  x3 = (p.x + p.z) * (q.x + q.z);
  F y3 = t0 + t2;
  y3 = x3 - y3;
  return detail::rcb_add_finish<Curve>(t0, t1, t2, t3, t4, y3);
}

// p + (qx, qy) for an affine q that is not the identity (RCB mixed
// addition, 11 products); complete for every p.
template <class Curve>
ProjectivePoint<Curve> point_add_affine(const ProjectivePoint<Curve>& p, const typename Curve::Field& qx,
                                        const typename Curve::Field& qy) {
  using F = typename Curve::Field;
  F t0 = p.x * qx;
  F t1 = p.y * qy;
  F t3 = (qx + qy) * (p.x + p.y);
  F t4 = t0 + t1;
  t3 = t3 - t4;
  t4 = qy * p.z + p.y;
  F y3 = qx * p.z + p.x;
  return detail::rcb_add_finish<Curve>(t0, t1, p.z, t3, t4, y3);
}

template <class Curve>
ProjectivePoint<Curve> point_double(const ProjectivePoint<Curve>& p) {
  using F = typename Curve::Field;
  F t0 = square(p.y);
  F y2_8 = t0 + t0;  // 8 Y^2
  y2_8 = y2_8 + y2_8;
  y2_8 = y2_8 + y2_8;
  const F yz = p.y * p.z;
  const F b3z2 = Curve::mul_by_b3(square(p.z));  // 3b Z^2
  const F z3 = yz * y2_8;
  const F y_factor = t0 + b3z2;
  F b9z2 = b3z2 + b3z2;
  b9z2 = b9z2 + b3z2;
  t0 = t0 - b9z2;
  // Y3 = 3b Z^2 8 Y^2 + (Y^2 - 9b Z^2)(Y^2 + 3b Z^2), reduced once.
  const F y3 = mul_add(b3z2, y2_8, t0, y_factor);
  F x3 = t0 * (p.x * p.y);
  x3 = x3 + x3;
  return {x3, y3, z3};
}

template <class Curve>
ProjectivePoint<Curve> point_negate(const ProjectivePoint<Curve>& p) {
  return {p.x, -p.y, p.z};
}

template <class Curve>
ProjectivePoint<Curve> point_select(std::uint64_t mask, const ProjectivePoint<Curve>& a,
                                    const ProjectivePoint<Curve>& b) {
  return {select(mask, a.x, b.x), select(mask, a.y, b.y), select(mask, a.z, b.z)};
}

// Reads table[index] touching every entry, so the memory access pattern does
// not depend on the index.
template <class Curve>
ProjectivePoint<Curve> point_lookup_ct(const ProjectivePoint<Curve>* table, std::size_t size, std::uint64_t index) {
  ProjectivePoint<Curve> out = table[0];
  for (std::size_t i = 1; i < size; ++i) {
    out = point_select(equal_mask_ct(i, index), table[i], out);
  }
  return out;
}

// A point in affine form; never the identity.
template <class Field>
struct AffinePoint {
  Field x, y;
};

// table[index] for index < size, touching every entry so that the memory
// access pattern does not depend on the index; an index past the table
// gives table[0].
template <class Field>
AffinePoint<Field> affine_lookup_ct(const AffinePoint<Field>* table, std::size_t size, std::uint64_t index) {
  AffinePoint<Field> out = table[0];
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint64_t mask = equal_mask_ct(i, index);
    out.x = select(mask, table[i].x, out.x);
    out.y = select(mask, table[i].y, out.y);
  }
  return out;
}

// The n points in affine form with one inversion for all, by `invert` (the
// constant-time inverse, or the variable-time one for public points):
// products of the Z before each point, then back to front. False, with
// nothing written, if a point is the identity.
template <class Curve, class Invert>
bool points_to_affine(const ProjectivePoint<Curve>* points, std::size_t n,
                      AffinePoint<typename Curve::Field>* out, Invert&& invert) {
  using F = typename Curve::Field;
  F all = F::one();
  for (std::size_t i = 0; i < n; ++i) {
    out[i].x = all;  // the product of the Z before point i, until point i's turn below
    all = all * points[i].z;
  }
  if (all.is_zero()) return false;
  F inv = invert(all);  // 1 / (Z_0 ... Z_i) for the i of the turn
  for (std::size_t i = n; i-- > 0;) {
    const F z_inv = inv * out[i].x;
    inv = inv * points[i].z;
    out[i] = {points[i].x * z_inv, points[i].y * z_inv};
  }
  return true;
}

// Equality of the points the coordinates stand for.
template <class Curve>
bool point_equal(const ProjectivePoint<Curve>& p, const ProjectivePoint<Curve>& q) {
  bool p_inf = p.is_identity();
  bool q_inf = q.is_identity();
  if (p_inf || q_inf) return p_inf && q_inf;
  return p.x * q.z == q.x * p.z && p.y * q.z == q.y * p.z;
}

// Y^2 Z = X^3 + b Z^3; the identity counts as on the curve.
template <class Curve>
bool point_on_curve(const ProjectivePoint<Curve>& p) {
  if (p.is_identity()) return p.x.is_zero() && !p.y.is_zero();
  auto z2 = square(p.z);
  return square(p.y) * p.z == square(p.x) * p.x + Curve::B * z2 * p.z;
}

// Affine coordinates with a constant-time inversion; the identity gives (0, 0).
template <class Curve>
void point_to_affine(const ProjectivePoint<Curve>& p, typename Curve::Field& ax, typename Curve::Field& ay) {
  auto z_inv = inverse(p.z);
  ax = p.x * z_inv;
  ay = p.y * z_inv;
}

// k * p for a scalar k of at most 4 * windows bits, in constant time: a fixed
// 4-bit window, every digit (zero included) looked up over the whole table.
template <class Curve, std::size_t N>
ProjectivePoint<Curve> point_mul_ct(const ProjectivePoint<Curve>& p, const Limbs<N>& k) {
  ProjectivePoint<Curve> table[16];
  table[0] = ProjectivePoint<Curve>::identity();
  table[1] = p;
  for (int i = 2; i < 16; ++i) table[i] = (i % 2 == 0) ? point_double(table[i / 2]) : point_add(table[i - 1], p);
  ProjectivePoint<Curve> acc = ProjectivePoint<Curve>::identity();
  for (std::size_t w = N * 16; w-- > 0;) {
    acc = point_double(point_double(point_double(point_double(acc))));
    std::uint64_t digit = (k[w / 16] >> ((w % 16) * 4)) & 0xF;
    acc = point_add(acc, point_lookup_ct(table, 16, digit));
  }
  return acc;
}

// Jacobian coordinates (x = X/Z^2, y = Y/Z^3) serve the variable-time
// multiplication below, where they are cheaper (doubling 2M + 5S against
// 6M + 2S); they have no complete formulas, so its additions branch on the
// exceptional cases.
template <class Curve>
struct JacobianPoint {
  using Field = typename Curve::Field;
  Field x, y, z;
};

// dbl-2009-l for a = 0 with its result scaled by 1/2 ((X, Y, Z) and
// (X/4, Y/8, Z/2) are one point), which takes out its constant factors: for
// H = 3 X^2 / 2 and D = 2 X Y^2,
//   X3 = H^2 - D, Y3 = H (D/2 - X3) - Y^4, Z3 = Y Z,
// two halvings (each cheaper than a sum) and seven sums instead of
// fourteen on Fp2. Z = 0 stays 0 (the identity). D comes from one square and
// two sums, (X + Y^2)^2 - X^2 - Y^4, where a square is cheaper than a
// product (Fp2), and else from a product.
template <class Curve>
JacobianPoint<Curve> jacobian_double(const JacobianPoint<Curve>& p) {
  auto a = square(p.x);
  auto b = square(p.y);
  auto c = square(b);
  decltype(a) d, d_half;
  if constexpr (Curve::SQUARE_COSTS_A_PRODUCT) {
    d_half = p.x * b;
    d = d_half + d_half;
  } else {
    d = square(p.x + b) - a - c;
    d_half = half(d);
  }
  auto h = a + half(a);
  auto x3 = square(h) - d;
  auto y3 = h * (d_half - x3) - c;
  return {x3, y3, p.y * p.z};
}

// (X : Y : Z) projective is (X Z, Y Z^2, Z) in Jacobian coordinates.
template <class Curve>
JacobianPoint<Curve> to_jacobian(const ProjectivePoint<Curve>& p) {
  return {p.x * p.z, p.y * square(p.z), p.z};
}

// (X, Y, Z) Jacobian is (X Z : Y : Z^3) projective; Z = 0 gives the identity.
template <class Curve>
ProjectivePoint<Curve> to_projective(const JacobianPoint<Curve>& p) {
  if (p.z.is_zero()) return ProjectivePoint<Curve>::identity();
  return {p.x * p.z, p.y, square(p.z) * p.z};
}

namespace detail {

// The common end of add-2007-bl and madd-2007-bl: a + q from u1 = X1 Zq^2,
// s1 = Y1 Zq^3, h = u2 - u1, r = s2 - s1 and z = Z1 Zq; branches on the
// values (equal points double, opposite ones give the identity).
template <class Curve>
JacobianPoint<Curve> jacobian_add_finish(const JacobianPoint<Curve>& a, const typename Curve::Field& u1,
                                         const typename Curve::Field& s1, const typename Curve::Field& h,
                                         typename Curve::Field r, const typename Curve::Field& z) {
  using F = typename Curve::Field;
  if (h.is_zero()) {
    if (r.is_zero()) return jacobian_double(a);
    return {F::one(), F::one(), F::zero()};  // a = -q
  }
  r = r + r;
  const F i = square(h + h);
  const F j = h * i;
  const F v = u1 * i;
  const F x3 = square(r) - j - (v + v);
  const F y3 = mul_sub(r, v - x3, s1 + s1, j);
  const F z3 = z * (h + h);
  return {x3, y3, z3};
}

}  // namespace detail

// a + q in Jacobian coordinates (add-2007-bl) for a q that is not the
// identity, given q_zz = Zq^2 and q_zzz = Zq^3; branches on the values.
template <class Curve>
JacobianPoint<Curve> jacobian_add_vartime(const JacobianPoint<Curve>& a, const JacobianPoint<Curve>& q,
                                          const typename Curve::Field& q_zz, const typename Curve::Field& q_zzz) {
  using F = typename Curve::Field;
  if (a.z.is_zero()) return q;
  const F z1z1 = square(a.z);
  const F u1 = a.x * q_zz;
  const F s1 = a.y * q_zzz;
  const F h = q.x * z1z1 - u1;
  const F r = q.y * (a.z * z1z1) - s1;
  return detail::jacobian_add_finish(a, u1, s1, h, r, a.z * q.z);
}

// a + (qx, qy) for an affine q (madd-2007-bl): add-2007-bl above with Zq = 1,
// four products fewer; branches on the values.
template <class Curve>
JacobianPoint<Curve> jacobian_add_affine_vartime(const JacobianPoint<Curve>& a, const typename Curve::Field& qx,
                                                 const typename Curve::Field& qy) {
  using F = typename Curve::Field;
  if (a.z.is_zero()) return {qx, qy, F::one()};
  const F z1z1 = square(a.z);
  const F h = qx * z1z1 - a.x;
  const F r = qy * (a.z * z1z1) - a.y;
  return detail::jacobian_add_finish(a, a.x, a.y, h, r, a.z);
}

// k * q for a public 64-bit k > 0 from acc = q, with add(acc) = acc + q:
// double and add, the time depending on k.
template <class Curve, class AddQ>
JacobianPoint<Curve> jacobian_double_and_add_vartime(JacobianPoint<Curve> acc, std::uint64_t k, AddQ add_q) {
  int top = 63;
  while (((k >> top) & 1) == 0) --top;
  for (int bit = top - 1; bit >= 0; --bit) {
    acc = jacobian_double(acc);
    if ((k >> bit) & 1) acc = add_q(acc);
  }
  return acc;
}

// k * q for a public 64-bit k in Jacobian coordinates (the time depends on k
// and q). The identity is any point with Z = 0.
template <class Curve>
JacobianPoint<Curve> jacobian_mul_u64_vartime(const JacobianPoint<Curve>& q, std::uint64_t k) {
  using F = typename Curve::Field;
  if (k == 0 || q.z.is_zero()) return {F::one(), F::one(), F::zero()};
  const auto q_zz = square(q.z);
  const auto q_zzz = q_zz * q.z;
  auto add_q = [&](const JacobianPoint<Curve>& acc) { return jacobian_add_vartime(acc, q, q_zz, q_zzz); };
  return jacobian_double_and_add_vartime(q, k, add_q);
}

// k * (qx, qy) for an affine point and a public 64-bit k.
template <class Curve>
JacobianPoint<Curve> jacobian_mul_affine_u64_vartime(const typename Curve::Field& qx, const typename Curve::Field& qy,
                                                     std::uint64_t k) {
  using F = typename Curve::Field;
  if (k == 0) return {F::one(), F::one(), F::zero()};
  auto add_q = [&](const JacobianPoint<Curve>& acc) { return jacobian_add_affine_vartime(acc, qx, qy); };
  return jacobian_double_and_add_vartime(JacobianPoint<Curve>{qx, qy, F::one()}, k, add_q);
}

// k * p for a public 64-bit k (double and add; the time depends on k and p).
template <class Curve>
ProjectivePoint<Curve> point_mul_u64_vartime(const ProjectivePoint<Curve>& p, std::uint64_t k) {
  if (k == 0 || p.is_identity()) return ProjectivePoint<Curve>::identity();
  return to_projective(jacobian_mul_u64_vartime(to_jacobian(p), k));
}

}  // namespace qvrx_rs::bls
