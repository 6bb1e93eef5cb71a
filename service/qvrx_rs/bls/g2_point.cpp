#include "qvrx_rs/bls/g2_point.hpp"

#include <algorithm>

namespace qvrx_rs::bls {

namespace {

constexpr Fp2 GENERATOR_X{
    Fp::from_hex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"),
    Fp::from_hex("13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e")};
constexpr Fp2 GENERATOR_Y{
    Fp::from_hex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801"),
    Fp::from_hex("0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be")};

// psi(x, y) = (conj(x) / (1 + i)^((p-1)/3), conj(y) / (1 + i)^((p-1)/2)).
// The first factor is purely imaginary.
constexpr Fp PSI_X_IMAGINARY =
    Fp::from_hex("1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaad");
constexpr Fp2 PSI_Y{
    Fp::from_hex("135203e60180a68ee2e9c448d77a2cd91c3dedd930b1cf60ef396489f61eb45e304466cf3e67fa0af1ee7b04121bdea2"),
    Fp::from_hex("06af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c81084fbede3cc09")};
// psi^2(x, y) = (omega x, -y) with omega a cube root of unity in Fp.
constexpr Fp PSI2_X =
    Fp::from_hex("1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaac");

// |u| for the curve parameter u = -0xd201000000010000.
constexpr std::uint64_t ABS_U = 0xd201000000010000ULL;

// u * p = -(|u| p); p public.
G2Point mul_by_u(const G2Point& p) { return point_negate(point_mul_u64_vartime(p, ABS_U)); }

}  // namespace

namespace detail {

namespace {

// floor((2^128 - 1) / |u|) - 2^64, the reciprocal of the division below
// (|u| has its top bit set, as it needs).
constexpr std::uint64_t ABS_U_RECIPROCAL = static_cast<std::uint64_t>(~u128{0} / ABS_U);

}  // namespace

// A 128-bit by 64-bit step at a time with the precomputed reciprocal of
// Moller and Granlund ("Improved division by invariant integers", 2011),
// its two corrections done with masks: two products and a few sums a limb,
// the same for every k.
std::uint64_t divide_by_abs_u_ct(Limbs<4>& k) {
  std::uint64_t rem = 0;  // below |u|
  for (int limb = 3; limb >= 0; --limb) {
    const std::uint64_t low = k[limb];
    const u128 estimate = static_cast<u128>(ABS_U_RECIPROCAL) * rem + ((static_cast<u128>(rem) << 64) | low);
    std::uint64_t quotient = static_cast<std::uint64_t>(estimate >> 64) + 1;
    const std::uint64_t fraction = static_cast<std::uint64_t>(estimate);
    std::uint64_t r = low - quotient * ABS_U;
    // r above the fraction: one too many.
    std::uint64_t mask = 0 - static_cast<std::uint64_t>(fraction < r);
    quotient += mask;
    r += ABS_U & mask;
    // r still |u| or more: one too few.
    mask = 0 - static_cast<std::uint64_t>(r >= ABS_U);
    quotient -= mask;
    r -= ABS_U & mask;
    k[limb] = quotient;
    rem = r;
  }
  return rem;
}

}  // namespace detail

G2Point g2_generator() { return G2Point::from_affine(GENERATOR_X, GENERATOR_Y); }

G2Point g2_psi(const G2Point& p) {
  Fp2 cx = conjugate(p.x);
  // cx * (PSI_X_IMAGINARY i)
  Fp2 x{-(cx.c1 * PSI_X_IMAGINARY), cx.c0 * PSI_X_IMAGINARY};
  return {x, conjugate(p.y) * PSI_Y, conjugate(p.z)};
}

G2Point g2_psi2(const G2Point& p) { return {p.x * PSI2_X, -p.y, p.z}; }

G2Point g2_mul(const G2Point& p, const Scalar& k) {
  // k = k0 + k1 |u| + k2 |u|^2 + k3 |u|^3 with digits below |u| < 2^64 (k < r
  // < |u|^4), and |u| p = -psi(p) on G2, so k p = k0 q0 + k1 q1 + k2 q2 + k3 q3.
  G2Point q[4];
  q[0] = p;
  q[1] = point_negate(g2_psi(p));
  q[2] = g2_psi2(p);
  q[3] = point_negate(g2_psi(q[2]));
  // table[v] = q0 + the q[j] of the set bits j - 1 of v.
  G2Point table[8];
  table[0] = q[0];
  for (int j = 1; j < 4; ++j) {
    const int base = 1 << (j - 1);
    for (int v = 0; v < base; ++v) table[base + v] = point_add(table[v], q[j]);
  }
  // The table derives from p alone, which is public (in a signature, the
  // hash of the message): one shared inversion brings its entries to affine
  // form, and the columns are then added with the mixed formula (a product
  // fewer each, and a third less to look up). An entry at infinity, which
  // only the identity (or a p outside G2) gives, leaves the plain product.
  AffinePoint<Fp2> affine[8];
  const auto invert = [](const Fp2& a) { return inverse_vartime(a); };
  if (!points_to_affine(table, 8, affine, invert)) return g2_mul_generic(p, k);

  Limbs<4> rest = k.v;
  std::uint64_t digits[4];
  for (auto& digit : digits) digit = detail::divide_by_abs_u_ct(rest);
  // The digits in the signed form of Faz-Hernandez, Longa and Sanchez (GLV-SAC,
  // 2014): with k0 odd, 65 columns, each +-(q0 + a subset of q1..q3), the sign
  // set by k0. An even k0 is made odd by adding one, and q0 taken off at the
  // end. Every step is arithmetic on masks: the time does not depend on k.
  const std::uint64_t k0_even = (digits[0] & 1) ^ 1;
  const std::uint64_t k0 = digits[0] + k0_even;  // below |u| + 1 < 2^64
  constexpr int COLUMNS = 65;
  std::uint64_t negative[COLUMNS];  // all ones where the column is subtracted
  std::uint64_t index[COLUMNS];
  for (int i = 0; i < COLUMNS; ++i) {
    // Column i takes the sign of bit i + 1 of k0 (bit 64 is zero); the top
    // column is positive.
    const std::uint64_t next_bit = i + 1 < 64 ? (k0 >> (i + 1)) & 1 : 0;
    negative[i] = i == COLUMNS - 1 ? 0 : next_bit - 1;
    index[i] = 0;
  }
  for (int j = 1; j < 4; ++j) {
    std::uint64_t kj = digits[j];
    for (int i = 0; i < COLUMNS; ++i) {
      const std::uint64_t bit = kj & 1;
      index[i] |= bit << (j - 1);
      // kj := (kj - b) / 2 for the digit b = +-bit just taken.
      kj = (kj >> 1) + (bit & negative[i]);
    }
  }
  auto column = [&](int i) {
    AffinePoint<Fp2> term = affine_lookup_ct(affine, 8, index[i]);
    term.y = select(negative[i], -term.y, term.y);
    return term;
  };
  const AffinePoint<Fp2> top = column(COLUMNS - 1);
  G2Point acc = G2Point::from_affine(top.x, top.y);
  for (int i = COLUMNS - 2; i >= 0; --i) {
    acc = point_double(acc);
    const AffinePoint<Fp2> term = column(i);
    acc = point_add_affine(acc, term.x, term.y);
  }
  acc = point_select(0 - k0_even, point_add_affine(acc, affine[0].x, -affine[0].y), acc);
  // Scrub the secret digits.
  volatile std::uint64_t* wipe = digits;
  for (int i = 0; i < 4; ++i) wipe[i] = 0;
  volatile std::uint64_t* wipe_negative = negative;
  volatile std::uint64_t* wipe_index = index;
  for (int i = 0; i < COLUMNS; ++i) {
    wipe_negative[i] = 0;
    wipe_index[i] = 0;
  }
  return acc;
}

G2Point g2_mul_generic(const G2Point& p, const Scalar& k) { return point_mul_ct(p, k.v); }

bool g2_in_subgroup(const G2Point& p) { return point_equal(g2_psi(p), mul_by_u(p)); }

G2Point g2_clear_cofactor(const G2Point& p) {
  // h_eff p = (u^2 - u - 1) p + (u - 1) psi(p) + psi^2(2p).
  G2Point t1 = mul_by_u(p);
  G2Point t2 = g2_psi(p);
  G2Point t3 = g2_psi2(point_double(p));
  t3 = point_add(t3, point_negate(t2));
  t2 = mul_by_u(point_add(t1, t2));
  t3 = point_add(t3, t2);
  t3 = point_add(t3, point_negate(t1));
  return point_add(t3, point_negate(p));
}

void g2_compress(const G2Point& p, std::uint8_t* out96) {
  if (p.is_identity()) {
    std::fill(out96, out96 + 96, 0);
    out96[0] = 0xc0;
    return;
  }
  Fp2 x, y;
  point_to_affine(p, x, y);
  x.c1.to_bytes_be(out96);
  x.c0.to_bytes_be(out96 + 48);
  out96[0] |= 0x80;
  if (is_lexicographically_largest(y)) out96[0] |= 0x20;
}

PointDecoding g2_decompress(const std::uint8_t* in96, G2Point& out, bool check_subgroup) {
  std::uint8_t flags = in96[0];
  bool sign = (flags & 0x20) != 0;
  if ((flags & 0x80) == 0) return PointDecoding::no_compression_flag;
  if ((flags & 0x40) != 0) {
    bool rest_zero = (flags & 0x3f) == 0 && std::all_of(in96 + 1, in96 + 96, [](std::uint8_t b) { return b == 0; });
    if (!rest_zero) return PointDecoding::bad_infinity;
    out = G2Point::identity();
    return PointDecoding::ok;
  }
  std::uint8_t c1_bytes[48];
  std::copy(in96, in96 + 48, c1_bytes);
  c1_bytes[0] &= 0x1f;
  Fp2 x;
  if (!Fp::from_bytes_be(c1_bytes, x.c1) || !Fp::from_bytes_be(in96 + 48, x.c0)) {
    return PointDecoding::not_canonical;
  }
  Fp2 y;
  if (!sqrt_vartime(square(x) * x + G2Curve::B, y)) return PointDecoding::not_on_curve;
  if (y.is_zero() && sign) return PointDecoding::bad_sign;
  if (is_lexicographically_largest(y) != sign) y = -y;
  G2Point p = G2Point::from_affine(x, y);
  if (check_subgroup && !g2_in_subgroup(p)) return PointDecoding::not_in_subgroup;
  out = p;
  return PointDecoding::ok;
}

}  // namespace qvrx_rs::bls
