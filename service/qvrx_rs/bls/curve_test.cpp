// G1 and G2 group law, scalar multiplication, subgroup checks and the
// compressed encoding, against published multiples of the generators.

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "qvrx_rs/bls/g1_point.hpp"
#include "qvrx_rs/bls/g2_point.hpp"
#include "qvrx_rs/bls/hex_text.hpp"
#include "support/test_paths.hpp"

namespace qvrx_rs::bls {
namespace {

std::vector<std::uint8_t> unhex(const std::string& text) { return from_hex(text, "test vector"); }
std::string hex(const std::uint8_t* bytes, std::size_t n) { return to_hex({bytes, n}); }

std::string g1_hex(const G1Point& p) {
  std::uint8_t out[48];
  g1_compress(p, out);
  return hex(out, 48);
}

std::string g2_hex(const G2Point& p) {
  std::uint8_t out[96];
  g2_compress(p, out);
  return hex(out, 96);
}

Scalar scalar_from_hex(const std::string& text) {
  auto bytes = unhex(text);
  Scalar s;
  EXPECT_TRUE(scalar_from_be(bytes.data(), s));
  return s;
}

class CurveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    points_ = new nlohmann::json(nlohmann::json::parse(quorvex::test::read_data_file("bls/bls12381_points.json")));
  }
  static void TearDownTestSuite() {
    delete points_;
    points_ = nullptr;
  }

  Scalar random_scalar() {
    std::uint8_t bytes[48];
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
    return scalar_reduce_be(bytes, sizeof bytes);
  }

  // A point of the whole curve E1(Fp), almost surely outside G1.
  G1Point random_curve_point_g1() {
    while (true) {
      std::uint8_t bytes[64];
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
      Fp x = fp_from_be_bytes_mod_p(bytes, sizeof bytes);
      Fp y;
      if (sqrt_vartime(square(x) * x + G1Curve::B, y)) return G1Point::from_affine(x, y);
    }
  }
  G2Point random_curve_point_g2() {
    while (true) {
      std::uint8_t bytes[64];
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
      Fp2 x{fp_from_be_bytes_mod_p(bytes, 32), fp_from_be_bytes_mod_p(bytes + 32, 32)};
      Fp2 y;
      if (sqrt_vartime(square(x) * x + G2Curve::B, y)) return G2Point::from_affine(x, y);
    }
  }

  static nlohmann::json* points_;
  std::mt19937_64 rng_{4242};
};

nlohmann::json* CurveTest::points_ = nullptr;

TEST_F(CurveTest, GeneratorsAndIdentityEncodings) {
  EXPECT_TRUE(point_on_curve(g1_generator()));
  EXPECT_TRUE(point_on_curve(g2_generator()));
  EXPECT_EQ(g1_hex(g1_generator()), (*points_)["g1_generator_compressed"]);
  EXPECT_EQ(g2_hex(g2_generator()), (*points_)["g2_generator_compressed"]);
  EXPECT_EQ(g1_hex(G1Point::identity()), (*points_)["g1_identity_compressed"]);
  EXPECT_EQ(g2_hex(G2Point::identity()), (*points_)["g2_identity_compressed"]);
}

TEST_F(CurveTest, ScalarMultiplesMatchVectors) {
  for (const auto& row : (*points_)["scalar_multiples"]) {
    Scalar k = scalar_from_hex(row["scalar"]);
    std::string note = row["scalar_note"];
    G1Point p1 = g1_mul(g1_generator(), k);
    EXPECT_EQ(g1_hex(p1), row["g1_compressed"]) << note;
    EXPECT_EQ(g1_hex(g1_mul_generator(k)), row["g1_compressed"]) << note;
    EXPECT_EQ(g2_hex(g2_mul(g2_generator(), k)), row["g2_compressed"]) << note;
    EXPECT_EQ(g2_hex(g2_mul_generic(g2_generator(), k)), row["g2_compressed"]) << note;

    auto bytes1 = unhex(row["g1_compressed"]);
    G1Point back1;
    ASSERT_EQ(g1_decompress(bytes1.data(), back1, true), PointDecoding::ok) << note;
    EXPECT_TRUE(point_equal(back1, p1));
    auto bytes2 = unhex(row["g2_compressed"]);
    G2Point back2;
    ASSERT_EQ(g2_decompress(bytes2.data(), back2, true), PointDecoding::ok) << note;
    EXPECT_EQ(g2_hex(back2), row["g2_compressed"]);
  }
}

TEST_F(CurveTest, GroupLaw) {
  const G1Point g1 = g1_generator();
  const G2Point g2 = g2_generator();
  // r * P is the identity; the complete formulas add P + (-P) and P + P.
  EXPECT_TRUE(point_mul_ct(g1, GROUP_ORDER).is_identity());
  EXPECT_TRUE(point_mul_ct(g2, GROUP_ORDER).is_identity());
  EXPECT_TRUE(point_add(g1, point_negate(g1)).is_identity());
  EXPECT_TRUE(point_equal(point_add(g2, g2), point_double(g2)));
  EXPECT_TRUE(point_equal(point_add(g1, G1Point::identity()), g1));
  EXPECT_TRUE(point_double(G2Point::identity()).is_identity());
  for (int i = 0; i < 4; ++i) {
    Scalar a = random_scalar();
    Scalar b = random_scalar();
    EXPECT_TRUE(point_equal(g1_mul(g1, scalar_add(a, b)), point_add(g1_mul(g1, a), g1_mul(g1, b))));
    G2Point a2 = g2_mul(g2, a);
    EXPECT_TRUE(point_equal(g2_mul(g2, scalar_add(a, b)), point_add(a2, g2_mul(g2, b))));
    EXPECT_TRUE(point_equal(a2, g2_mul_generic(g2, a)));
    // Multiplying a point other than the generator.
    EXPECT_TRUE(point_equal(g2_mul(a2, b), g2_mul_generic(a2, b)));
  }
}

// The Jacobian addition of the public multiples has no complete formula: its
// exceptional inputs (the identity, the point itself in another scaling, its
// negative) take their own branches.
TEST_F(CurveTest, JacobianAdditionExceptionalCases) {
  const G2Point p = random_curve_point_g2();
  const JacobianPoint<G2Curve> q = to_jacobian(p);
  const Fp2 q_zz = square(q.z), q_zzz = q_zz * q.z;
  // p with Z = 2: the same point, other coordinates.
  const Fp2 two = Fp2::one() + Fp2::one();
  const JacobianPoint<G2Curve> q_scaled{q.x * square(two), q.y * square(two) * two, q.z * two};
  const JacobianPoint<G2Curve> identity{Fp2::one(), Fp2::one(), Fp2::zero()};
  const JacobianPoint<G2Curve> negative{q.x, -q.y, q.z};
  EXPECT_TRUE(point_equal(to_projective(jacobian_add_vartime(q_scaled, q, q_zz, q_zzz)), point_double(p)));
  EXPECT_TRUE(point_equal(to_projective(jacobian_add_vartime(identity, q, q_zz, q_zzz)), p));
  EXPECT_TRUE(to_projective(jacobian_add_vartime(negative, q, q_zz, q_zzz)).is_identity());
  const JacobianPoint<G2Curve> q2 = jacobian_double(q);
  EXPECT_TRUE(point_equal(to_projective(jacobian_add_vartime(q2, q, q_zz, q_zzz)), point_add(point_double(p), p)));
  // Small multiples against the complete formulas, on both curves and off
  // the subgroups.
  const G1Point p1 = random_curve_point_g1();
  G1Point multiple1 = G1Point::identity();
  G2Point multiple2 = G2Point::identity();
  for (std::uint64_t k = 0; k < 20; ++k) {
    EXPECT_TRUE(point_equal(point_mul_u64_vartime(p1, k), multiple1)) << k;
    EXPECT_TRUE(point_equal(point_mul_u64_vartime(p, k), multiple2)) << k;
    multiple1 = point_add(multiple1, p1);
    multiple2 = point_add(multiple2, p);
  }
}

// Scalars whose digits in base |u| sit at the edges of the signed recoding
// of the G2 product: zero and odd or even lowest digits, digits of 0, 1 and
// |u| - 1, carries through every column; and the same scalars on the
// identity.
TEST_F(CurveTest, G2ProductAtDigitEdgesMatchesThePlainProduct) {
  const G2Point p = g2_mul(g2_generator(), random_scalar());
  for (const char* hex : {"0", "1", "2", "3", "ffffffffffffffff", "d20100000000ffff", "d201000000010000",
                          "d201000000010001", "1a402000000020000", "ac45a4010001a4020000000100000000",
                          "ac45a4010001a4020000000100000001", "8d51ccce760304d0ec030002760300000001000000000000",
                          "8d51ccce760304d19848a4037604a402d202000100010001",
                          "11aa3999cec0609a1d8060004ec0600000002000000000002",
                          "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000",
                          "73eda753299d7d483339d80809a1d80553bda402fffe5bfefffffffeffffffff"}) {
    const std::string text(hex);
    const Scalar k = scalar_from_hex(std::string(64 - text.size(), '0') + text);
    EXPECT_TRUE(point_equal(g2_mul(p, k), g2_mul_generic(p, k))) << hex;
    // The identity, whose table has no affine form: a proper identity
    // (Y nonzero), not the all-zero coordinates that absorb every sum.
    const G2Point zero = g2_mul(G2Point::identity(), k);
    EXPECT_TRUE(zero.is_identity() && point_on_curve(zero)) << hex;
  }
}

// The digits of the G2 product: k / |u| against GMP, with remainders and
// quotient words at their edges (where the estimate of each step is one too
// high or too low) and the largest k.
TEST_F(CurveTest, DivisionByAbsUMatchesGmp) {
  const mpz_class abs_u("d201000000010000", 16);
  const mpz_class limit = mpz_class(1) << 256;
  std::vector<mpz_class> values = {0, 1, abs_u - 1, abs_u, abs_u + 1, limit - 1, abs_u * abs_u - 1, abs_u * abs_u};
  const mpz_class word_max = (mpz_class(1) << 64) - 1;
  const std::vector<mpz_class> quotients = {1,     2, word_max, word_max * word_max, limit / abs_u - 1, abs_u * abs_u * abs_u,
                                            mpz_class("123456789abcdef0fedcba9876543210", 16)};
  const std::vector<mpz_class> rests = {0, 1, abs_u - 1, abs_u / 2, word_max - abs_u};
  for (const mpz_class& quotient : quotients) {
    for (const mpz_class& rest : rests) {
      values.push_back(quotient * abs_u + rest);
    }
  }
  for (int i = 0; i < 50; ++i) {
    mpz_class v = 0;
    for (int w = 0; w < 4; ++w) v = (v << 64) + mpz_class(std::to_string(rng_()));
    values.push_back(v);
  }
  for (const mpz_class& v : values) {
    ASSERT_LT(v, limit);
    Limbs<4> k{};
    mpz_export(k.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, v.get_mpz_t());
    const std::uint64_t rem = detail::divide_by_abs_u_ct(k);
    mpz_class quotient;
    mpz_import(quotient.get_mpz_t(), 4, -1, sizeof(std::uint64_t), 0, 0, k.data());
    EXPECT_EQ(quotient, v / abs_u) << v.get_str(16);
    EXPECT_EQ(mpz_class(std::to_string(rem)), v % abs_u) << v.get_str(16);
  }
}

TEST_F(CurveTest, GeneratorTableAndMixedAddition) {
  // Zero, small, sparse (zero windows inside) and random scalars.
  std::vector<Scalar> scalars = {Scalar{}, Scalar{{1, 0, 0, 0}}, Scalar{{0x10, 0, 0, 0}},
                                 Scalar{{0, 0xf000000000000000ULL, 0, 1}}};
  for (int i = 0; i < 4; ++i) scalars.push_back(random_scalar());
  for (const Scalar& k : scalars) {
    EXPECT_TRUE(point_equal(g1_mul_generator(k), g1_mul(g1_generator(), k)));
  }
  // Mixed addition agrees with the general one, the identity and doubling
  // included.
  G1Point q = g1_mul(g1_generator(), random_scalar());
  Fp qx, qy;
  point_to_affine(q, qx, qy);
  for (const G1Point& p : {G1Point::identity(), q, point_negate(q), g1_generator()}) {
    G1Point mixed = point_add_affine(p, qx, qy);
    EXPECT_TRUE(point_equal(mixed, point_add(p, q)));
  }
  EXPECT_TRUE(point_add_affine(point_negate(q), qx, qy).is_identity());
}

TEST_F(CurveTest, SubgroupChecksAgreeWithOrder) {
  EXPECT_TRUE(g1_in_subgroup(g1_generator()));
  EXPECT_TRUE(g2_in_subgroup(g2_generator()));
  EXPECT_TRUE(g1_in_subgroup(G1Point::identity()));
  EXPECT_TRUE(g2_in_subgroup(G2Point::identity()));
  // The cofactor of G1, (u - 1)^2 / 3.
  constexpr Limbs<2> h1 = limbs_from_hex<2>("396c8c005555e1568c00aaab0000aaab");
  for (int i = 0; i < 3; ++i) {
    G1Point p = random_curve_point_g1();
    EXPECT_EQ(g1_in_subgroup(p), point_mul_ct(p, GROUP_ORDER).is_identity());
    EXPECT_FALSE(g1_in_subgroup(p));
    G1Point cleared = point_mul_ct(p, h1);
    EXPECT_TRUE(g1_in_subgroup(cleared));
    EXPECT_TRUE(point_mul_ct(cleared, GROUP_ORDER).is_identity());
    // The affine form agrees, also for a point outside the subgroup whose
    // order divides the cofactor.
    const G1Point small_order = point_mul_ct(p, GROUP_ORDER);
    for (const G1Point& point : {p, cleared, small_order, point_double(cleared)}) {
      ASSERT_FALSE(point.is_identity());
      Fp x, y;
      point_to_affine(point, x, y);
      EXPECT_EQ(g1_affine_in_subgroup(x, y), g1_in_subgroup(point));
      EXPECT_EQ(g1_affine_in_subgroup(x, y), point_mul_ct(point, GROUP_ORDER).is_identity());
    }

    G2Point q = random_curve_point_g2();
    EXPECT_FALSE(g2_in_subgroup(q));
    EXPECT_FALSE(point_mul_ct(q, GROUP_ORDER).is_identity());
    G2Point q_cleared = g2_clear_cofactor(q);
    EXPECT_TRUE(g2_in_subgroup(q_cleared));
    EXPECT_TRUE(point_mul_ct(q_cleared, GROUP_ORDER).is_identity());
  }
}

TEST_F(CurveTest, InvalidG1EncodingsAreRejected) {
  // In the order of the data file.
  const PointDecoding expected[] = {
      PointDecoding::not_on_curve,    PointDecoding::not_canonical,   PointDecoding::no_compression_flag,
      PointDecoding::bad_infinity,    PointDecoding::not_in_subgroup, PointDecoding::bad_infinity,
      PointDecoding::not_in_subgroup, PointDecoding::bad_infinity,
  };
  const auto& cases = (*points_)["g1_invalid_encodings"];
  ASSERT_EQ(cases.size(), std::size(expected));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto bytes = unhex(cases[i]["encoding"]);
    G1Point p;
    EXPECT_EQ(g1_decompress(bytes.data(), p, true), expected[i]) << cases[i]["reason"];
  }
  // Without the subgroup check the points off G1 are accepted.
  auto bytes = unhex(cases[4]["encoding"]);
  G1Point p;
  EXPECT_EQ(g1_decompress(bytes.data(), p, false), PointDecoding::ok);
  EXPECT_TRUE(point_on_curve(p));
}

TEST_F(CurveTest, InvalidG2Encodings) {
  std::uint8_t bytes[96];
  g2_compress(g2_generator(), bytes);
  G2Point p;
  std::uint8_t bad[96];
  std::copy(bytes, bytes + 96, bad);
  bad[0] &= 0x7f;
  EXPECT_EQ(g2_decompress(bad, p, true), PointDecoding::no_compression_flag);
  std::copy(bytes, bytes + 96, bad);
  bad[0] |= 0x40;
  EXPECT_EQ(g2_decompress(bad, p, true), PointDecoding::bad_infinity);
  // x.c0 = p (not canonical).
  std::copy(bytes, bytes + 96, bad);
  auto modulus = unhex((*points_)["p"]);
  std::copy(modulus.begin(), modulus.end(), bad + 48);
  EXPECT_EQ(g2_decompress(bad, p, true), PointDecoding::not_canonical);
  // A point of the curve outside G2.
  G2Point q = random_curve_point_g2();
  g2_compress(q, bad);
  EXPECT_EQ(g2_decompress(bad, p, true), PointDecoding::not_in_subgroup);
  EXPECT_EQ(g2_decompress(bad, p, false), PointDecoding::ok);
  EXPECT_TRUE(point_equal(p, q));
  // Some x has no point: find one by stepping x.c0.
  std::fill(bad, bad + 96, 0);
  bad[0] = 0x80;
  bool found = false;
  for (int v = 1; v < 50 && !found; ++v) {
    bad[95] = static_cast<std::uint8_t>(v);
    found = g2_decompress(bad, p, true) == PointDecoding::not_on_curve;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qvrx_rs::bls
