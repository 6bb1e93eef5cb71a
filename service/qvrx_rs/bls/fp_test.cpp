// Base and extension field arithmetic, checked against GMP on random values.

#include "qvrx_rs/bls/fp.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qvrx_rs/bls/fp2.hpp"

namespace qvrx_rs::bls {
namespace {

const mpz_class kP("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab",
                   16);

mpz_class to_mpz(const Fp& a) {
  Limbs<6> limbs = a.to_canonical();
  mpz_class out;
  mpz_import(out.get_mpz_t(), 6, -1, sizeof(std::uint64_t), 0, 0, limbs.data());
  return out;
}

Fp from_mpz(const mpz_class& value) {
  mpz_class reduced = value % kP;
  if (reduced < 0) reduced += kP;
  Limbs<6> limbs{};
  mpz_export(limbs.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, reduced.get_mpz_t());
  return Fp::from_canonical(limbs);
}

class FieldTest : public ::testing::Test {
 protected:
  mpz_class random_below_p() {
    mpz_class value;
    Limbs<6> limbs{};
    for (auto& limb : limbs) limb = rng_();
    mpz_import(value.get_mpz_t(), 6, -1, sizeof(std::uint64_t), 0, 0, limbs.data());
    return value % kP;
  }
  Fp random_fp() { return from_mpz(random_below_p()); }
  Fp2 random_fp2() { return {random_fp(), random_fp()}; }

  std::mt19937_64 rng_{20240601};
};

TEST_F(FieldTest, ArithmeticMatchesGmp) {
  // Edge values next to random ones: 0, 1, p-1, p-2.
  std::vector<mpz_class> values = {0, 1, kP - 1, kP - 2};
  for (int i = 0; i < 200; ++i) values.push_back(random_below_p());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const mpz_class& a = values[i];
    const mpz_class& b = values[(i * 7 + 3) % values.size()];
    Fp fa = from_mpz(a);
    Fp fb = from_mpz(b);
    ASSERT_EQ(to_mpz(fa), a);
    mpz_class expected = (a + b) % kP;
    EXPECT_EQ(to_mpz(fa + fb), expected);
    expected = ((a - b) % kP + kP) % kP;
    EXPECT_EQ(to_mpz(fa - fb), expected);
    EXPECT_EQ(to_mpz(-fa), (kP - a) % kP);
    EXPECT_EQ(to_mpz(fa * fb), (a * b) % kP);
    EXPECT_EQ(to_mpz(square(fa)), (a * a) % kP);
    // Halving: an odd canonical value takes p added, an even one not.
    const Fp h = half(fa);
    EXPECT_TRUE(less_than_ct(h.m, fp_detail::P));
    EXPECT_EQ(to_mpz(h), (a * ((kP + 1) / 2)) % kP);
  }
}

// Every form of the Montgomery product (compile-time, portable run-time, ADX,
// ADX without the final subtraction) agrees, also for factors up to 2p - 1,
// which Fp2 products and exponentiation chains feed it.
TEST_F(FieldTest, MontgomeryProductFormsAgree) {
  auto limbs_of = [](const mpz_class& value) {
    Limbs<6> limbs{};
    mpz_export(limbs.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, value.get_mpz_t());
    return limbs;
  };
  const mpz_class two_p_minus_1 = 2 * kP - 1;
  std::vector<mpz_class> values = {0, 1, kP - 1, kP, two_p_minus_1};
  // Runs of one bits across limbs: the longest carry chains.
  for (int bits : {64, 192, 320, 381}) values.push_back((mpz_class(1) << bits) - 1);
  for (int i = 0; i < 100; ++i) values.push_back(random_below_p() + (i % 2 == 0 ? kP : 0));
  for (std::size_t i = 0; i < values.size(); ++i) {
    Limbs<6> a = limbs_of(values[i]);
    Limbs<6> b = limbs_of(values[(i * 5 + 1) % values.size()]);
    Limbs<6> expected = fp_detail::mont_mul_generic(a, b);
    EXPECT_TRUE(less_than_ct(expected, fp_detail::P));
#if defined(QVRX_BLS_X86_64)
    EXPECT_EQ(fp_detail::mont_mul_fast(a, b), expected);
    if (fp_detail::cpu_has_adx) {
      EXPECT_EQ(fp_detail::mont_mul_adx(a, b), expected);
      // Without its final subtraction: below 2p, equal mod p.
      const Limbs<6> lazy = fp_detail::mont_mul_lazy_adx(a, b);
      EXPECT_TRUE(less_than_ct(lazy, limbs_of(2 * kP)));
      EXPECT_EQ(fp_detail::reduce_once(lazy), expected);
    }
#endif
    EXPECT_EQ(fp_detail::mont_sqr_generic(a), fp_detail::mont_mul_generic(a, a));
  }
}

// Values below 2p (lazy chains): sums, differences, products and halves of any two,
// edges included, stay below 2p and equal the reduced arithmetic mod p.
TEST_F(FieldTest, LazyValuesBelowTwicePMatchTheReducedArithmetic) {
  auto limbs_of = [](const mpz_class& value) {
    Limbs<6> limbs{};
    mpz_export(limbs.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, value.get_mpz_t());
    return limbs;
  };
  const Limbs<6> two_p = limbs_of(2 * kP);
  // As Montgomery limbs: p itself stands for 0, p + x for x.
  std::vector<mpz_class> values = {0, 1, kP - 1, kP, kP + 1, 2 * kP - 1};
  for (int i = 0; i < 100; ++i) values.push_back(random_below_p() + (i % 2 == 0 ? kP : 0));
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j : {i, (i * 7 + 3) % values.size(), values.size() - 1 - i}) {
      const FpLazy a{limbs_of(values[i])};
      const FpLazy b{limbs_of(values[j])};
      const Fp ra = a.reduced();
      const Fp rb = b.reduced();
      ASSERT_TRUE(less_than_ct(ra.m, fp_detail::P));
      for (const auto& [result, expected] : {std::pair{a + b, ra + rb}, std::pair{a - b, ra - rb},
                                             std::pair{a * b, ra * rb}, std::pair{square(a), square(ra)},
                                             std::pair{half(a), half(ra)}}) {
        EXPECT_TRUE(less_than_ct(result.m, two_p)) << i << " " << j;
        EXPECT_EQ(result.reduced(), expected) << i << " " << j;
      }
      EXPECT_EQ(a.is_zero(), ra.is_zero());
    }
  }
}

// The extension product of the processor's ADX form delays its reductions:
// the edges of each component (0, 1, p - 1, long runs of one bits) and both
// signs of a0 b0 - a1 b1, against the schoolbook product in GMP.
TEST_F(FieldTest, ExtensionProductAtComponentEdgesMatchesGmp) {
  std::vector<mpz_class> values = {0, 1, 2, kP - 1, kP - 2};
  for (int bits : {64, 192, 320, 380}) values.push_back((mpz_class(1) << bits) - 1);
  for (int i = 0; i < 6; ++i) values.push_back(random_below_p());
  for (const mpz_class& a0 : values) {
    for (std::size_t k = 0; k < values.size(); ++k) {
      const mpz_class& a1 = values[k];
      const mpz_class& b0 = values[(k * 7 + 3) % values.size()];
      const mpz_class& b1 = values[(k * 5 + 1) % values.size()];
      const Fp2 a{from_mpz(a0), from_mpz(a1)};
      const Fp2 b{from_mpz(b0), from_mpz(b1)};
      const Fp2 product = a * b;
      EXPECT_EQ(to_mpz(product.c0), ((a0 * b0 - a1 * b1) % kP + kP) % kP);
      EXPECT_EQ(to_mpz(product.c1), (a0 * b1 + a1 * b0) % kP);
    }
  }
}

// Sums and differences of two products reduce once: at the component edges,
// where each component of the unreduced result takes either sign or comes
// near 4p^2, against GMP.
TEST_F(FieldTest, SumsOfProductsMatchGmp) {
  std::vector<mpz_class> values = {0, 1, kP - 1, kP - 2};
  for (int bits : {64, 380}) values.push_back((mpz_class(1) << bits) - 1);
  for (int i = 0; i < 4; ++i) values.push_back(random_below_p());
  auto mod_p = [](const mpz_class& v) -> mpz_class { return (v % kP + kP) % kP; };
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n * n; ++i) {
    const mpz_class& a = values[i % n];
    const mpz_class& b = values[i / n];
    const mpz_class& c = values[(i * 7 + 3) % n];
    const mpz_class& d = values[(i * 5 + 1) % n];
    EXPECT_EQ(to_mpz(mul_add(from_mpz(a), from_mpz(b), from_mpz(c), from_mpz(d))), mod_p(a * b + c * d));
    EXPECT_EQ(to_mpz(mul_sub(from_mpz(a), from_mpz(b), from_mpz(c), from_mpz(d))), mod_p(a * b - c * d));
    // Fp2 factors from the same values, so that a0 b0 - a1 b1 and the
    // imaginary parts of both products run to their extremes.
    const mpz_class& e = values[(i * 3 + 2) % n];
    const mpz_class& f = values[(i * 11 + 5) % n];
    const Fp2 x{from_mpz(a), from_mpz(c)}, y{from_mpz(b), from_mpz(d)};
    const Fp2 z{from_mpz(e), from_mpz(d)}, w{from_mpz(f), from_mpz(a)};
    const mpz_class re1 = a * b - c * d, im1 = a * d + c * b;
    const mpz_class re2 = e * f - d * a, im2 = e * a + d * f;
    const Fp2 sum = mul_add(x, y, z, w), difference = mul_sub(x, y, z, w);
    EXPECT_EQ(to_mpz(sum.c0), mod_p(re1 + re2));
    EXPECT_EQ(to_mpz(sum.c1), mod_p(im1 + im2));
    EXPECT_EQ(to_mpz(difference.c0), mod_p(re1 - re2));
    EXPECT_EQ(to_mpz(difference.c1), mod_p(im1 - im2));
  }
}

TEST_F(FieldTest, InverseAndPower) {
  EXPECT_TRUE(inverse(Fp::zero()).is_zero());
  EXPECT_TRUE(inverse_vartime(Fp::zero()).is_zero());
  // Values with long runs of zero or one bits, which take the longest way
  // through the division steps, next to random ones.
  std::vector<mpz_class> edge = {1, 2, 3, kP - 1, kP - 2, (kP - 1) / 2, (kP + 1) / 2};
  for (int bits : {1, 61, 62, 63, 64, 124, 200, 372, 380}) {
    mpz_class power = mpz_class(1) << bits;
    edge.push_back(power % kP);
    edge.push_back((power - 1) % kP);
    edge.push_back((kP - power % kP) % kP);
  }
  for (int i = 0; i < 300; ++i) edge.push_back(random_below_p());
  for (const mpz_class& value : edge) {
    if (value == 0) continue;
    mpz_class expected;
    mpz_invert(expected.get_mpz_t(), value.get_mpz_t(), kP.get_mpz_t());
    ASSERT_EQ(to_mpz(inverse(from_mpz(value))), expected) << value.get_str(16);
    ASSERT_EQ(to_mpz(inverse_vartime(from_mpz(value))), expected) << value.get_str(16);
    // The same bit patterns as the raw (Montgomery) limbs the inversion works on.
    Limbs<6> raw{};
    mpz_export(raw.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, value.get_mpz_t());
    Fp a = Fp::from_montgomery(raw);
    ASSERT_EQ(a * inverse(a), Fp::one()) << value.get_str(16);
    ASSERT_EQ(inverse_vartime(a), inverse(a)) << value.get_str(16);
  }
  for (int i = 0; i < 20; ++i) {
    mpz_class a = random_below_p();
    if (a == 0) continue;
    Fp fa = from_mpz(a);
    EXPECT_EQ(fa * inverse(fa), Fp::one());
    mpz_class expected;
    mpz_class exponent = random_below_p();
    mpz_powm(expected.get_mpz_t(), a.get_mpz_t(), exponent.get_mpz_t(), kP.get_mpz_t());
    Limbs<6> e{};
    mpz_export(e.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, exponent.get_mpz_t());
    // Fully reduced, as every Fp is (the chain inside may run below 2p).
    const Fp result = pow(fa, e);
    EXPECT_TRUE(less_than_ct(result.m, fp_detail::P));
    EXPECT_EQ(to_mpz(result), expected);
  }
  // Two bases at once give what each gives alone.
  for (int i = 0; i < 4; ++i) {
    const Fp a = random_fp(), b = i == 0 ? Fp::zero() : random_fp();
    Fp ra, rb;
    pow_p_minus_3_over_4_two(a, b, ra, rb);
    EXPECT_EQ(ra, pow_p_minus_3_over_4(a));
    EXPECT_EQ(rb, pow_p_minus_3_over_4(b));
  }
  // Exponents at the edges of the five-bit windows and of the limbs.
  const Fp base = random_fp();
  const mpz_class base_mpz = to_mpz(base);
  for (const char* hex : {"0", "1", "2", "1f", "20", "21", "3e", "ffffffffffffffff", "10000000000000000",
                          "8000000000000001", "1000000000000000000000000000000001"}) {
    const mpz_class exponent(hex, 16);
    mpz_class expected;
    mpz_powm(expected.get_mpz_t(), base_mpz.get_mpz_t(), exponent.get_mpz_t(), kP.get_mpz_t());
    Limbs<3> e{};
    mpz_export(e.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, exponent.get_mpz_t());
    const Fp result = pow(base, e);
    EXPECT_TRUE(less_than_ct(result.m, fp_detail::P)) << hex;
    EXPECT_EQ(to_mpz(result), expected) << hex;
  }
}

TEST_F(FieldTest, SquareRootsAndCharacter) {
  int squares = 0;
  for (int i = 0; i < 40; ++i) {
    mpz_class a = random_below_p();
    Fp fa = from_mpz(a);
    bool gmp_square = mpz_legendre(a.get_mpz_t(), kP.get_mpz_t()) >= 0;
    EXPECT_EQ(is_square(fa), gmp_square);
    Fp root;
    ASSERT_EQ(sqrt_vartime(fa, root), gmp_square);
    if (gmp_square) {
      EXPECT_EQ(square(root), fa);
      ++squares;
    }
  }
  EXPECT_GT(squares, 5);
  Fp root;
  EXPECT_TRUE(sqrt_vartime(Fp::zero(), root));
  EXPECT_TRUE(root.is_zero());
}

TEST_F(FieldTest, BytesAndSign) {
  std::uint8_t bytes[48];
  Fp a = random_fp();
  a.to_bytes_be(bytes);
  Fp back;
  ASSERT_TRUE(Fp::from_bytes_be(bytes, back));
  EXPECT_EQ(back, a);
  // p itself and 2^384-1 are no canonical encodings.
  mpz_export(bytes, nullptr, 1, 1, 0, 0, kP.get_mpz_t());
  EXPECT_FALSE(Fp::from_bytes_be(bytes, back));
  std::fill(std::begin(bytes), std::end(bytes), 0xff);
  EXPECT_FALSE(Fp::from_bytes_be(bytes, back));

  mpz_class half = (kP - 1) / 2;
  EXPECT_FALSE(is_lexicographically_largest(from_mpz(half)));
  EXPECT_TRUE(is_lexicographically_largest(from_mpz(half + 1)));
  EXPECT_FALSE(is_lexicographically_largest(Fp::zero()));
}

TEST_F(FieldTest, WideBytesReduceModP) {
  for (std::size_t length : {1u, 31u, 32u, 33u, 48u, 64u, 100u}) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
    bytes[0] |= 0x80;
    mpz_class value;
    mpz_import(value.get_mpz_t(), length, 1, 1, 0, 0, bytes.data());
    EXPECT_EQ(to_mpz(fp_from_be_bytes_mod_p(bytes.data(), length)), value % kP) << length;
  }
}

TEST_F(FieldTest, ExtensionFieldLaws) {
  const Fp2 i_unit{Fp::zero(), Fp::one()};
  EXPECT_EQ(i_unit * i_unit, -Fp2::one());
  int squares = 0;
  for (int n = 0; n < 30; ++n) {
    Fp2 a = random_fp2();
    Fp2 b = random_fp2();
    Fp2 c = random_fp2();
    EXPECT_EQ((a * b) * c, a * (b * c));
    EXPECT_EQ(a * (b + c), a * b + a * c);
    EXPECT_EQ(square(a), a * a);
    EXPECT_EQ(a * inverse(a), Fp2::one());
    EXPECT_EQ(inverse_vartime(a), inverse(a));
    EXPECT_EQ(mul_by_one_plus_i(a), (a * Fp2{Fp::one(), Fp::one()}));
    // Schoolbook product against GMP.
    mpz_class a0 = to_mpz(a.c0), a1 = to_mpz(a.c1), b0 = to_mpz(b.c0), b1 = to_mpz(b.c1);
    Fp2 product = a * b;
    EXPECT_EQ(to_mpz(product.c0), ((a0 * b0 - a1 * b1) % kP + kP) % kP);
    EXPECT_EQ(to_mpz(product.c1), (a0 * b1 + a1 * b0) % kP);

    mpz_class n_a = to_mpz(norm(a));
    bool expect_square = mpz_legendre(n_a.get_mpz_t(), kP.get_mpz_t()) >= 0;
    Fp2 root;
    ASSERT_EQ(sqrt_vartime(a, root), expect_square);
    if (expect_square) {
      EXPECT_EQ(square(root), a);
      ++squares;
    }
    ASSERT_TRUE(sqrt_vartime(square(b), root));
    EXPECT_TRUE(root == b || root == -b);
    // Given a root of the norm from elsewhere, either sign of it serves;
    // a value that is no root of the norm is refused.
    Fp2 b2 = square(b);
    for (Fp norm_root : {norm(b), -norm(b)}) {
      ASSERT_TRUE(sqrt_from_norm_root_vartime(b2, norm_root, root));
      EXPECT_TRUE(root == b || root == -b);
    }
    EXPECT_FALSE(sqrt_from_norm_root_vartime(b2, norm(b) + Fp::one(), root));
  }
  EXPECT_GT(squares, 3);
  // Elements of Fp: both a square and a non-square of Fp have roots in Fp2.
  Fp2 root;
  for (std::uint64_t v : {0u, 1u, 2u, 3u, 5u}) {
    Fp2 a{-Fp::from_u64(v), Fp::zero()};
    ASSERT_TRUE(sqrt_vartime(a, root)) << v;
    EXPECT_EQ(square(root), a);
  }
}

TEST_F(FieldTest, Sgn0) {
  EXPECT_FALSE(sgn0(Fp2::zero()));
  EXPECT_TRUE(sgn0(Fp2{Fp::one(), Fp::zero()}));
  EXPECT_TRUE(sgn0(Fp2{Fp::zero(), Fp::one()}));
  EXPECT_FALSE(sgn0(Fp2{Fp::from_u64(2), Fp::one()}));
  EXPECT_TRUE(sgn0(Fp2{Fp::from_u64(3), Fp::from_u64(2)}));
}

}  // namespace
}  // namespace qvrx_rs::bls
