/*
 * Checks the integer atom form from three sides: a fixed table of decimal values and hex atoms,
 * hand-written atoms longer than needed, and pseudo-random values. Table rows go through both the
 * big-integer and the 64-bit conversions, which have to agree wherever the atom fits. The random
 * loop tests the round trip and that no shorter form exists.
 */
#include "rlvm/casts.hpp"

#include <gtest/gtest.h>

#include "qvrx_rs/sized_byte_class.hpp"

namespace rlvm {
namespace {

struct IntCase {
  const char* value;  // decimal
  const char* atom;   // hex
};

class IntEncoding : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntEncoding, WritesShortestFormAndReadsItBack) {
  const mpz_class v(GetParam().value);
  EXPECT_EQ(qvrx_rs::bytes_to_hex(int_to_bytes(v)), GetParam().atom);
  EXPECT_EQ(int_from_bytes(qvrx_rs::hexstr_to_bytes(GetParam().atom)), v);
  // Atoms over 8 bytes give no int64, so 9223372036854775808 with its nine bytes skips this block,
  // while -9223372036854775808 fits in eight and runs it.
  if (auto small = int64_from_bytes(int_to_bytes(v))) {
    EXPECT_EQ(mpz_from_int64(*small), v);
    EXPECT_EQ(qvrx_rs::bytes_to_hex(int_to_bytes(*small)), GetParam().atom);
  }
}

// Rows sit on both sides of each sign edge: 127 is 7f, but 128 needs a leading 00 because 80 alone
// reads as -128.
INSTANTIATE_TEST_SUITE_P(
    Table, IntEncoding,
    ::testing::Values(IntCase{"0", ""}, IntCase{"1", "01"}, IntCase{"127", "7f"}, IntCase{"128", "0080"},
                      IntCase{"255", "00ff"}, IntCase{"256", "0100"}, IntCase{"32767", "7fff"},
                      IntCase{"32768", "008000"}, IntCase{"-1", "ff"}, IntCase{"-2", "fe"}, IntCase{"-128", "80"},
                      IntCase{"-129", "ff7f"}, IntCase{"-256", "ff00"}, IntCase{"-32768", "8000"},
                      IntCase{"-32769", "ff7fff"}, IntCase{"9223372036854775808", "00" "8000000000000000"},
                      IntCase{"-9223372036854775808", "8000000000000000"},
                      IntCase{"9223372036854775807", "7fffffffffffffff"},
                      IntCase{"-9223372036854775809", "ff7fffffffffffffff"},
                      IntCase{"340282366920938463463374607431768211456", "0100000000000000000000000000000000"},
                      IntCase{"-340282366920938463463374607431768211456", "ff00000000000000000000000000000000"}));

TEST(IntEncoding, ReadsAnyLength) {
  EXPECT_EQ(int_from_bytes(qvrx_rs::hexstr_to_bytes("00")), 0);
  EXPECT_EQ(int_from_bytes(qvrx_rs::hexstr_to_bytes("000001")), 1);
  EXPECT_EQ(int_from_bytes(qvrx_rs::hexstr_to_bytes("ffff")), -1);
  // Ten bytes are past the int64 shortcut, so this reads the unsigned value and subtracts 2^80.
  EXPECT_EQ(int_from_bytes(qvrx_rs::hexstr_to_bytes("ffffffffffffffffffff")), -1);
  EXPECT_EQ(int_from_bytes(qvrx_rs::hexstr_to_bytes("00000000000000000000ff")), 255);
  EXPECT_TRUE(int_to_bytes(int_from_bytes(qvrx_rs::hexstr_to_bytes("00"))).empty());
}

// Magnitude only: 129 has eight bits, so -129 counts 1 although its atom ff7f has two bytes.
TEST(IntEncoding, LimbsCountMagnitudeBytes) {
  const std::pair<const char*, std::size_t> cases[] = {{"0", 0},    {"1", 1},    {"255", 1},
                                                       {"256", 2},  {"-1", 1},   {"-129", 1},
                                                       {"-256", 2}, {"-128", 1}, {"9223372036854775808", 8}};
  for (auto [value, limbs] : cases) EXPECT_EQ(limbs_for_int(mpz_class(value)), limbs) << value;
}

TEST(IntEncoding, RandomValuesRoundTripMinimally) {
  gmp_randclass random(gmp_randinit_default);
  random.seed(7);
  for (int i = 0; i < 2000; ++i) {
    // Widths of 1 to 300 bits reach both the 64-bit and the wide path of int_to_bytes.
    mpz_class v = random.get_z_bits(1 + i % 300);
    if (i % 2) v = -v;
    const ruvo::Bytes form = int_to_bytes(v);
    ASSERT_EQ(int_from_bytes(form), v);
    // Minimal: without its first byte the value changes.
    if (!form.empty()) {
      // A one-byte form leaves an empty view, which reads as 0 and so differs from the nonzero v.
      ASSERT_NE(int_from_bytes(ruvo::ByteView(form).subspan(1)), v) << v.get_str();
    }
  }
}

}  // namespace
}  // namespace rlvm
