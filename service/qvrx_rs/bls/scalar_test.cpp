// Scalars modulo the group order, against GMP.

#include "qvrx_rs/bls/scalar.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qvrx_rs::bls {
namespace {

const mpz_class kR("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001", 16);

// Goes through the big-endian bytes, so each comparison also exercises scalar_to_be.
mpz_class to_mpz(const Scalar& s) {
  std::uint8_t bytes[32];
  scalar_to_be(s, bytes);
  mpz_class out;
  mpz_import(out.get_mpz_t(), 32, 1, 1, 0, 0, bytes);
  return out;
}

TEST(ScalarTest, ReductionAndAdditionMatchGmp) {
  std::mt19937_64 rng(99);
  // The lengths cover the chunking in scalar_reduce_be: no chunk, a lone short one, one full one,
  // a leading chunk of 1 or 16 bytes before a full one, and two full ones.
  for (std::size_t length : {0u, 1u, 32u, 33u, 48u, 64u}) {
    std::vector<std::uint8_t> bytes(length);
    for (int round = 0; round < 10; ++round) {
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      mpz_class value = 0;
      if (length != 0) mpz_import(value.get_mpz_t(), length, 1, 1, 0, 0, bytes.data());
      Scalar s = scalar_reduce_be(bytes.data(), length);
      ASSERT_EQ(to_mpz(s), value % kR) << length;
      Scalar doubled = scalar_add(s, s);
      EXPECT_EQ(to_mpz(doubled), (2 * (value % kR)) % kR);
    }
  }
}

TEST(ScalarTest, CanonicalBytesOnly) {
  std::uint8_t bytes[32];
  Scalar s;
  mpz_class r_minus_1 = kR - 1;
  // mpz_export drops leading zero bytes; r - 1 starts with 0x73, so it fills all 32 bytes.
  mpz_export(bytes, nullptr, 1, 1, 0, 0, r_minus_1.get_mpz_t());
  ASSERT_TRUE(scalar_from_be(bytes, s));
  EXPECT_EQ(to_mpz(s), r_minus_1);
  Scalar one{{1, 0, 0, 0}};
  // (r - 1) + 1 is exactly r, the smallest sum that needs the subtraction.
  EXPECT_TRUE(scalar_is_zero(scalar_add(s, one)));
  mpz_export(bytes, nullptr, 1, 1, 0, 0, kR.get_mpz_t());
  // r itself is the smallest value refused.
  EXPECT_FALSE(scalar_from_be(bytes, s));
  std::fill(std::begin(bytes), std::end(bytes), 0);
  ASSERT_TRUE(scalar_from_be(bytes, s));
  EXPECT_TRUE(scalar_is_zero(s));
}

}  // namespace
}  // namespace qvrx_rs::bls
