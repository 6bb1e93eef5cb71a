#include "qvrx_rs/bls/g1_point.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace qvrx_rs::bls {

namespace {

constexpr Fp GENERATOR_X =
    Fp::from_hex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb");
constexpr Fp GENERATOR_Y =
    Fp::from_hex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1");

// The cube root of unity whose endomorphism acts on G1 as -u^2.
constexpr Fp BETA = Fp::from_hex("5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffefffe");

// Jacobian arithmetic on values below 2p (the subgroup check's chains).
struct G1LazyCurve {
  using Field = FpLazy;
  static constexpr bool SQUARE_COSTS_A_PRODUCT = true;
};

// |u| for the curve parameter u = -0xd201000000010000.
constexpr std::uint64_t ABS_U = 0xd201000000010000ULL;

// d * 16^w * G for every 4-bit window w of a 256-bit scalar and digit
// d = 1..15, in affine form: entry 15 w + d - 1.
struct GeneratorTable {
  static constexpr int DIGITS = 15;
  std::array<AffinePoint<Fp>, 64 * DIGITS> entries;
};

std::unique_ptr<GeneratorTable> build_generator_table() {
  auto table = std::make_unique<GeneratorTable>();
  std::vector<G1Point> points;
  points.reserve(table->entries.size());
  G1Point base = G1Point::from_affine(GENERATOR_X, GENERATOR_Y);
  for (int w = 0; w < 64; ++w) {
    G1Point multiple = base;
    for (int d = 1; d <= GeneratorTable::DIGITS; ++d) {
      points.push_back(multiple);
      multiple = point_add(multiple, base);
    }
    base = multiple;  // 16 * base
  }
  const auto invert = [](const Fp& a) { return inverse(a); };
  points_to_affine(points.data(), points.size(), table->entries.data(), invert);
  return table;
}

const GeneratorTable& generator_table() {
  static const std::unique_ptr<GeneratorTable> table = build_generator_table();
  return *table;
}

}  // namespace

G1Point g1_mul_generator(const Scalar& k) {
  const GeneratorTable& table = generator_table();
  G1Point acc = G1Point::identity();
  for (int w = 0; w < 64; ++w) {
    std::uint64_t digit = (k.v[w / 16] >> ((w % 16) * 4)) & 0xF;
    // Entry digit - 1; digit 0 reads entry 0, and the sum is dropped below.
    const AffinePoint<Fp> entry =
        affine_lookup_ct(&table.entries[std::size_t(w) * GeneratorTable::DIGITS], GeneratorTable::DIGITS, digit - 1);
    G1Point sum = point_add_affine(acc, entry.x, entry.y);
    acc = point_select(equal_mask_ct(digit, 0), acc, sum);
  }
  return acc;
}

G1Point g1_generator() { return G1Point::from_affine(GENERATOR_X, GENERATOR_Y); }

G1Point g1_mul(const G1Point& p, const Scalar& k) { return point_mul_ct(p, k.v); }

namespace {

// phi(p) == -u^2 p for p = (x, y, z) in Jacobian coordinates and u2p = u^2 p:
// phi(p) = (beta x, y, z), and -u2p = (X, -Y, Z), compared across their Z.
bool equals_minus_u2_times(const JacobianPoint<G1LazyCurve>& p, const JacobianPoint<G1LazyCurve>& u2p) {
  if (u2p.z.is_zero()) return p.z.is_zero();
  const FpLazy beta = FpLazy::of(BETA);
  const FpLazy pz2 = square(p.z), qz2 = square(u2p.z);
  const bool x_equal = ((beta * p.x) * qz2).reduced() == (u2p.x * pz2).reduced();
  const bool y_equal = (p.y * (qz2 * u2p.z)).reduced() == (FpLazy::zero() - u2p.y * (pz2 * p.z)).reduced();
  return x_equal && y_equal;
}

}  // namespace

// u^2 p by two chains of 63 doublings, in values below 2p that are reduced
// once at the end: the chains are most of the time of reading a point.
bool g1_in_subgroup(const G1Point& p) {
  if (p.is_identity()) return true;
  const JacobianPoint<G1LazyCurve> q{FpLazy::of(p.x * p.z), FpLazy::of(p.y * square(p.z)), FpLazy::of(p.z)};
  return equals_minus_u2_times(q, jacobian_mul_u64_vartime(jacobian_mul_u64_vartime(q, ABS_U), ABS_U));
}

bool g1_affine_in_subgroup(const Fp& x, const Fp& y) {
  const FpLazy lx = FpLazy::of(x), ly = FpLazy::of(y);
  const JacobianPoint<G1LazyCurve> q{lx, ly, FpLazy::one()};
  return equals_minus_u2_times(
      q, jacobian_mul_u64_vartime(jacobian_mul_affine_u64_vartime<G1LazyCurve>(lx, ly, ABS_U), ABS_U));
}

void g1_compress(const G1Point& p, std::uint8_t* out48) {
  if (p.is_identity()) {
    std::fill(out48, out48 + 48, 0);
    out48[0] = 0xc0;
    return;
  }
  Fp x, y;
  point_to_affine(p, x, y);
  x.to_bytes_be(out48);
  out48[0] |= 0x80;
  if (is_lexicographically_largest(y)) out48[0] |= 0x20;
}

PointDecoding g1_decompress(const std::uint8_t* in48, G1Point& out, bool check_subgroup) {
  std::uint8_t flags = in48[0];
  bool sign = (flags & 0x20) != 0;
  if ((flags & 0x80) == 0) return PointDecoding::no_compression_flag;
  if ((flags & 0x40) != 0) {
    bool rest_zero = (flags & 0x3f) == 0 && std::all_of(in48 + 1, in48 + 48, [](std::uint8_t b) { return b == 0; });
    if (!rest_zero) return PointDecoding::bad_infinity;
    out = G1Point::identity();
    return PointDecoding::ok;
  }
  std::uint8_t x_bytes[48];
  std::copy(in48, in48 + 48, x_bytes);
  x_bytes[0] &= 0x1f;
  Fp x;
  if (!Fp::from_bytes_be(x_bytes, x)) return PointDecoding::not_canonical;
  Fp y;
  if (!sqrt_vartime(square(x) * x + G1Curve::B, y)) return PointDecoding::not_on_curve;
  if (y.is_zero() && sign) return PointDecoding::bad_sign;
  if (is_lexicographically_largest(y) != sign) y = -y;
  if (check_subgroup && !g1_affine_in_subgroup(x, y)) return PointDecoding::not_in_subgroup;
  out = G1Point::from_affine(x, y);
  return PointDecoding::ok;
}

}  // namespace qvrx_rs::bls
