#include "qvrx_rs/bls/hash_to_curve.hpp"

#include <algorithm>
#include <string>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/sha256.hpp"

namespace qvrx_rs::bls {

namespace {

consteval Fp2 fp2_hex(std::string_view c0, std::string_view c1) { return Fp2{Fp::from_hex(c0), Fp::from_hex(c1)}; }

// The curve E': y^2 = x^3 + A x + B, 3-isogenous to the G2 curve, and the
// non-square Z of the SWU map.
constexpr Fp2 SWU_A = fp2_hex("0", "f0");                           // 240 i
constexpr Fp2 SWU_B = fp2_hex("3f4", "3f4");                        // 1012 (1 + i)
constexpr Fp2 SWU_Z = Fp2{-Fp::from_hex("2"), -Fp::from_hex("1")};  // -(2 + i)

// The 3-isogeny E' -> E: x = x_num / x_den, y = y * y_num / y_den, with the
// coefficients from the lowest degree up (x_den and y_den are monic).
constexpr Fp2 ISO_X_NUM[4] = {
    fp2_hex("5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6",
            "5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6"),
    fp2_hex("0", "11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71a"),
    fp2_hex("11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71e",
            "8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38d"),
    fp2_hex("171d6541fa38ccfaed6dea691f5fb614cb14b4e7f4e810aa22d6108f142b85757098e38d0f671c7188e2aaaaaaaa5ed1", "0"),
};
constexpr Fp2 ISO_X_DEN[2] = {
    fp2_hex("0", "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa63"),
    fp2_hex("c", "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa9f"),
};
constexpr Fp2 ISO_Y_NUM[4] = {
    fp2_hex("1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706",
            "1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706"),
    fp2_hex("0", "5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97be"),
    fp2_hex("11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71c",
            "8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38f"),
    fp2_hex("124c9ad43b6cf79bfbf7043de3811ad0761b0f37a1e26286b0e977c69aa274524e79097a56dc4bd9e1b371c71c718b10", "0"),
};
constexpr Fp2 ISO_Y_DEN[3] = {
    fp2_hex("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb",
            "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb"),
    fp2_hex("0", "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa9d3"),
    fp2_hex("12", "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa99"),
};

constexpr std::size_t SHA256_BYTES = 32;
constexpr std::size_t SHA256_BLOCK = 64;
constexpr std::size_t FIELD_CHUNK = 64;  // L: bytes per Fp element

// The SWU point before the sign of y is fixed, as fractions: x = xn / xd,
// y = s / xd^2, so that the two maps of one hash share one inversion.
struct SwuFraction {
  Fp2 xn;
  Fp2 xd;
  Fp2 s;
};

// 5^((p+1)/4); its square is -5, as 5 is no square in Fp.
const Fp& five_to_p_plus_1_over_4() {
  static const Fp value = pow(Fp::from_u64(5), shift_right(add_small(fp_detail::P, 1), 2));
  return value;
}

// 1/2 in Fp.
constexpr Fp HALF = Fp::from_canonical(shift_right(add_small(fp_detail::P, 1), 1));

// The SWU map of one u in steps, so that the exponentiations of the two u of
// a hash run side by side (two independent chains of squarings keep the
// processor busier than one): start (up to v and its norm n), choose (given
// t = n^((p-3)/4): the candidate whose root is taken, and c), conclude
// (given w = c^((p-3)/4): the root). `fast` false sends a u down the
// general route of swu_general (v or the candidate in Fp, which is rare).
struct SwuSteps {
  Fp2 u, zu2, zu2_cubed, xn, xd, v;
  Fp n;
  bool fast = false;
  bool second = false;  // the root is that of v (Z u^2)^3: x = Z u^2 x1
  Fp2 candidate;
  Fp c;
};

void swu_start(const Fp2& u, SwuSteps& w) {
  w.u = u;
  w.zu2 = SWU_Z * square(u);
  Fp2 tv = square(w.zu2) + w.zu2;  // Z^2 u^4 + Z u^2
  if (tv.is_zero()) {
    // x1 = B / (Z A)
    w.xn = SWU_B;
    w.xd = SWU_Z * SWU_A;
  } else {
    // x1 = (-B / A) (1 + 1/tv)
    w.xn = -(SWU_B * (tv + Fp2::one()));
    w.xd = SWU_A * tv;
  }
  // g(x1) = gxn / xd^3 is a square exactly when v = gxn xd is one, and then
  // sqrt(g(x1)) = sqrt(v) / xd^2.
  Fp2 xd2 = square(w.xd);
  Fp2 gxn = w.xn * (square(w.xn) + SWU_A * xd2) + SWU_B * xd2 * w.xd;
  w.v = gxn * w.xd;
  w.zu2_cubed = square(w.zu2) * w.zu2;
  w.fast = !w.v.c1.is_zero();
  w.n = norm(w.v);
}

void swu_choose(SwuSteps& w, const Fp& t) {
  if (!w.fast) return;
  // The square test of v is that of its norm n, and t = n^((p-3)/4) also
  // gives the root of the norm that the second candidate needs, which
  // saves one of the three exponentiations there.
  Fp norm_root;
  if (square(t) * w.n == Fp::one()) {
    w.candidate = w.v;
    norm_root = w.n * t;
  } else {
    // v is no square, so Z u^2 is none either and v (Z u^2)^3 is one. With
    // N = norm(Z u^2) = 5 norm(u)^2, its norm n N^3 has the root
    // N norm(u) sqrt(5 n), and sqrt(5 n) = c5 n t for c5 = 5^((p+1)/4):
    // (c5 n t)^2 = (c5^2)(n)(t^2 n) = (-5)(n)(-1).
    w.second = true;
    w.candidate = w.v * w.zu2_cubed;
    norm_root = norm(w.zu2) * norm(w.u) * five_to_p_plus_1_over_4() * w.n * t;
    if (w.candidate.c1.is_zero()) {
      w.fast = false;
      return;
    }
  }
  // The root of a = a0 + a1 i from s = sqrt(norm(a)): c = (a0 + s) / 2, then
  // as in sqrt_from_norm_root_vartime.
  w.c = (w.candidate.c0 + norm_root) * HALF;
}

SwuFraction swu_general(const SwuSteps& w) {
  Fp2 s;
  if (sqrt_vartime(w.v, s)) return {w.xn, w.xd, s};
  // Otherwise x2 = Z u^2 x1 with g(x2) = (Z u^2)^3 g(x1), a square.
  if (!sqrt_vartime(w.v * w.zu2_cubed, s)) throw ruvo::RuntimeError("hash to curve: no square root where one must exist");
  return {w.zu2 * w.xn, w.xd, s};
}

SwuFraction swu_conclude(const SwuSteps& w, const Fp& e) {
  if (!w.fast) return swu_general(w);
  const Fp2& a = w.candidate;
  Fp2 root;
  if (square(e) * w.c == Fp::one()) {
    // sqrt(c) = e c and 1/sqrt(c) = e.
    root = {e * w.c, a.c1 * e * HALF};
  } else {
    // e^2 c = -1: sqrt((a0 - s)/2) = a1 e / 2, and x1 = a1 / (2 x0) = -e c.
    root = {a.c1 * e * HALF, -(e * w.c)};
  }
  if (!(square(root) == a)) return swu_general(w);
  if (w.second) return {w.zu2 * w.xn, w.xd, root};
  return {w.xn, w.xd, root};
}

SwuFraction swu_fraction(const Fp2& u) {
  SwuSteps w;
  swu_start(u, w);
  swu_choose(w, pow_p_minus_3_over_4(w.n));
  return swu_conclude(w, pow_p_minus_3_over_4(w.c));
}

template <std::size_t N>
Fp2 horner(const Fp2 (&coefficients)[N], const Fp2& x, bool monic) {
  Fp2 acc = monic ? x + coefficients[N - 1] : coefficients[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) acc = acc * x + coefficients[i];
  return acc;
}

// The isogeny onto the G2 curve, in projective form without an inversion.
G2Point iso_map(const Fp2& x, const Fp2& y) {
  Fp2 x_num = horner(ISO_X_NUM, x, false);
  Fp2 x_den = horner(ISO_X_DEN, x, true);
  Fp2 y_num = horner(ISO_Y_NUM, x, false);
  Fp2 y_den = horner(ISO_Y_DEN, x, true);
  G2Point out{x_num * y_den, y * y_num * x_den, x_den * y_den};
  // A zero denominator marks the kernel of the isogeny: the identity.
  if (out.z.is_zero()) return G2Point::identity();
  return out;
}

G2Point swu_finish(const SwuFraction& f, const Fp2& xd_inverse, const Fp2& u) {
  Fp2 x = f.xn * xd_inverse;
  Fp2 y = f.s * square(xd_inverse);
  if (sgn0(u) != sgn0(y)) y = -y;
  return iso_map(x, y);
}

}  // namespace

std::vector<std::uint8_t> expand_message_xmd(ruvo::ByteView msg, std::string_view dst, std::size_t len_in_bytes) {
  if (dst.size() > 255) throw ruvo::ValueError("expand_message_xmd: domain separation tag longer than 255 bytes");
  std::size_t ell = (len_in_bytes + SHA256_BYTES - 1) / SHA256_BYTES;
  if (ell > 255 || len_in_bytes > 65535) throw ruvo::ValueError("expand_message_xmd: requested length too large");
  std::vector<std::uint8_t> dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(static_cast<std::uint8_t>(dst.size()));
  const std::uint8_t z_pad[SHA256_BLOCK] = {};
  const std::uint8_t lib_str[3] = {static_cast<std::uint8_t>(len_in_bytes >> 8),
                                   static_cast<std::uint8_t>(len_in_bytes), 0};
  Digest b0 = sha256({ruvo::ByteView(z_pad), msg, ruvo::ByteView(lib_str), ruvo::ByteView(dst_prime)});
  std::vector<std::uint8_t> out;
  out.reserve(ell * SHA256_BYTES);
  Digest previous{};
  for (std::size_t i = 1; i <= ell; ++i) {
    Digest mixed{};
    for (std::size_t k = 0; k < SHA256_BYTES; ++k) mixed[k] = b0[k] ^ previous[k];  // b_0 xor b_(i-1); b_1 uses b_0
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    previous = sha256({ruvo::ByteView(mixed), ruvo::ByteView(&counter, 1), ruvo::ByteView(dst_prime)});
    out.insert(out.end(), previous.begin(), previous.end());
  }
  out.resize(len_in_bytes);
  return out;
}

void hash_to_field_fp2(ruvo::ByteView msg, std::string_view dst, Fp2 (&u)[2]) {
  std::vector<std::uint8_t> uniform = expand_message_xmd(msg, dst, 2 * 2 * FIELD_CHUNK);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint8_t* chunk = uniform.data() + i * 2 * FIELD_CHUNK;
    u[i] = {fp_from_be_bytes_mod_p(chunk, FIELD_CHUNK), fp_from_be_bytes_mod_p(chunk + FIELD_CHUNK, FIELD_CHUNK)};
  }
}

G2Point map_to_curve_g2(const Fp2& u) {
  SwuFraction f = swu_fraction(u);
  return swu_finish(f, inverse_vartime(f.xd), u);
}

G2Point hash_to_g2(ruvo::ByteView msg, std::string_view dst) {
  Fp2 u[2];
  hash_to_field_fp2(msg, dst, u);
  SwuSteps w0, w1;
  swu_start(u[0], w0);
  swu_start(u[1], w1);
  Fp t0, t1;
  pow_p_minus_3_over_4_two(w0.n, w1.n, t0, t1);
  swu_choose(w0, t0);
  swu_choose(w1, t1);
  pow_p_minus_3_over_4_two(w0.c, w1.c, t0, t1);
  SwuFraction f0 = swu_conclude(w0, t0);
  SwuFraction f1 = swu_conclude(w1, t1);
  // One inversion for both denominators (neither is zero: A, Z and tv are
  // not); the message is public.
  Fp2 both_inverse = inverse_vartime(f0.xd * f1.xd);
  G2Point q0 = swu_finish(f0, both_inverse * f1.xd, u[0]);
  G2Point q1 = swu_finish(f1, both_inverse * f0.xd, u[1]);
  return g2_clear_cofactor(point_add(q0, q1));
}

}  // namespace qvrx_rs::bls
