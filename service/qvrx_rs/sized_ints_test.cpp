/*
 * Tests the fixed-width integer types end to end: constants, construction, binary form,
 * comparison, hashing and formatting. Values outside a type's range must raise an error with an
 * exact text, which value_error_text captures for comparison. Construction, from_bytes and parse
 * are tried on both sides of their limits, because a bad value and a bad byte count give different
 * messages. The tests share no state, so they can run in any order.
 */
#include "qvrx_rs/sized_ints.hpp"

#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "qvrx_rs/sized_format.hpp"
#include "support/thrown_text.hpp"

namespace qvrx_rs {
namespace {

using quorvex::test::value_error_text;

ruvo::Bytes hex(std::string_view h) { return hexstr_to_bytes(h); }

TEST(SizedInt, ConstantsFollowTheName) {
  static_assert(uint8::SIZE == 1 && uint8::BITS == 8 && !uint8::SIGNED);
  static_assert(int64::SIZE == 8 && int64::SIGNED);
  static_assert(uint128::SIZE == 16);
  static_assert(int512::SIZE == 65 && int512::BITS == 512 && int512::SIGNED);
  static_assert(uint8::MAXIMUM.value() == 255 && int8::MINIMUM.value() == -128);
  static_assert(std::is_same_v<decltype(uint32::MAXIMUM), const uint32>);
  static_assert(!std::is_convertible_v<uint8, uint16>, "no implicit conversion between sized types");
  EXPECT_EQ(uint64::MAXIMUM.value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_string(uint128::MAXIMUM), "340282366920938463463374607431768211455");
}

TEST(SizedInt, RangeIsCheckedAtConstruction) {
  EXPECT_EQ(uint8(0).value(), 0);
  EXPECT_EQ(uint8(255).value(), 255);
  // 255 and 256 sit on either side of the upper limit, so an off-by-one in the range check shows
  // up here.
  EXPECT_EQ(value_error_text([] { uint8(256); }), "Value 256 does not fit into uint8");
  EXPECT_EQ(int8(-128).value(), -128);
  EXPECT_EQ(value_error_text([] { int8(-129); }), "Value -129 does not fit into int8");
  EXPECT_EQ(value_error_text([] { uint16(-1); }), "Value -1 does not fit into uint16");
  // The shift starts from a 64-bit one, since shifting a 32-bit int by 32 is undefined. The
  // result, 4294967296, is one above the uint32 maximum.
  EXPECT_EQ(value_error_text([] { uint32(std::uint64_t{1} << 32); }), "Value 4294967296 does not fit into uint32");
  EXPECT_EQ(uint64(std::numeric_limits<std::uint64_t>::max()), uint64::MAXIMUM);
  EXPECT_EQ(value_error_text([] { uint64(static_cast<unsigned __int128>(1) << 64); }),
            "Value 18446744073709551616 does not fit into uint64");
  EXPECT_EQ(int64(std::numeric_limits<std::int64_t>::min()).value(), std::numeric_limits<std::int64_t>::min());
  // From another sized type: by number, checked.
  EXPECT_EQ(uint16(uint8(200)).value(), 200);
  EXPECT_EQ(value_error_text([] { uint8(uint16(300)); }), "Value 300 does not fit into uint8");
}

TEST(SizedInt, OtherInputsAreConvertedFirst) {
  // The fraction is dropped toward zero before the range check, so 255.9 becomes 255 and fits, and
  // -0.5 becomes 0 even for an unsigned type.
  EXPECT_EQ(uint8(255.9).value(), 255);
  EXPECT_EQ(uint8(-0.5).value(), 0);
  EXPECT_EQ(value_error_text([] { uint8(256.0); }), "Value 256 does not fit into uint8");
  EXPECT_EQ(value_error_text([] { uint8(std::nan("")); }), "cannot convert float NaN to integer");
  EXPECT_EQ(uint16::from_string("513").value(), 513);
  // The text form accepts surrounding blanks, a sign and single underscores between digits.
  EXPECT_EQ(int32::from_string(" -1_000 ").value(), -1000);
  // The message repeats the rejected text raw, so the expected string holds the control character
  // itself and not an escape for it.
  EXPECT_EQ(value_error_text([] { uint16::from_string("\x05"); }), "invalid literal for int() with base 10: '\x05'");
  EXPECT_EQ(uint128(mpz_class("340282366920938463463374607431768211455")), uint128::MAXIMUM);
  EXPECT_EQ(value_error_text([] { uint128(mpz_class("340282366920938463463374607431768211456")); }),
            "Value 340282366920938463463374607431768211456 does not fit into uint128");
  // An empty optional passes through as empty, while one that holds a value still gets the range
  // check.
  EXPECT_FALSE(uint8::construct_optional(std::optional<int>{}).has_value());
  EXPECT_EQ(value_error_text([] { uint8::construct_optional(std::optional<int>{300}); }),
            "Value 300 does not fit into uint8");
}

TEST(SizedInt, BinaryFormIsBigEndianTwosComplement) {
  struct Case {
    ruvo::Bytes actual;
    const char* expected;
  };
  // Signed values show the two's complement: -2 in 16 bits is 65536 - 2 = 65534, or fffe. 513 is 2
  // * 256 + 1, so its high byte 02 comes first.
  for (const Case& c : {
           Case{uint16(513).stream_to_bytes(), "0201"},
           Case{int16(-2).stream_to_bytes(), "fffe"},
           Case{int8(-1).stream_to_bytes(), "ff"},
           Case{uint32(1).stream_to_bytes(), "00000001"},
           Case{int64(-1).to_bytes(), "ffffffffffffffff"},
           Case{uint128(1).to_bytes(), "00000000000000000000000000000001"},
       }) {
    EXPECT_EQ(c.actual, hex(c.expected));
  }
  EXPECT_EQ(uint8::from_bytes(hex("ff")).value(), 255);
  EXPECT_EQ(int8::from_bytes(hex("ff")).value(), -1);
  // 0x8000 is 32768 unsigned. With the sign bit set it reads as 32768 - 65536 = -32768.
  EXPECT_EQ(int16::from_bytes(hex("8000")).value(), -32768);
  // All 128 bits are set here, so reading the top bit as a sign would turn the maximum into -1.
  EXPECT_EQ(uint128::from_bytes(uint128::MAXIMUM.to_bytes()), uint128::MAXIMUM);
  ByteWriter w;
  uint16(513).stream(w);
  EXPECT_EQ(w.data(), hex("0201"));
}

TEST(SizedInt, FromBytesNeedsExactlyTheWidth) {
  EXPECT_EQ(value_error_text([] { uint32::from_bytes(hex("010203")); }),
            "uint32.from_bytes() requires 4 bytes but got: 3");
  EXPECT_EQ(value_error_text([] { uint32::from_bytes(hex("0102030405")); }),
            "uint32.from_bytes() requires 4 bytes but got: 5");
  const ruvo::Bytes two = hex("0102");
  ByteReader r(two);
  // A short read through parse reports the same from_bytes text, with the number of bytes that
  // were left.
  EXPECT_EQ(value_error_text([&] { uint32::parse(r); }), "uint32.from_bytes() requires 4 bytes but got: 2");
  EXPECT_TRUE(r.at_end()) << "the bytes read stay consumed";
  // The failed parse already took both bytes, so a second try finds 0. A caller cannot retry from
  // the old position.
  EXPECT_EQ(value_error_text([&] { uint32::parse(r); }), "uint32.from_bytes() requires 4 bytes but got: 0");
}

// int512 keeps 512 bits of magnitude plus a sign, so its range is -(2^512 - 1) to 2^512 - 1 and
// its binary form needs a 65th byte.
TEST(Int512, HasSymmetricBoundsAnd65Bytes) {
  const mpz_class two_512 = mpz_class(1) << 512;
  // 2^511 would overflow a 512-bit two's complement number, yet it fits here.
  EXPECT_EQ(int512(mpz_class(1) << 511).value(), mpz_class(1) << 511);
  EXPECT_EQ(int512(two_512 - 1), int512::MAXIMUM);
  // Braces are needed: with parentheses the statement would declare a variable named two_512
  // instead of converting the value.
  EXPECT_EQ(value_error_text([&] { int512{two_512}; }), "Value " + two_512.get_str() + " does not fit into int512");
  // Negating an mpz_class gives a GMP expression object, so it is turned into an mpz_class before
  // int512 sees it.
  EXPECT_EQ(value_error_text([&] { int512{mpz_class(-two_512)}; }),
            "Value -" + two_512.get_str() + " does not fit into int512");

  EXPECT_EQ(int512(-1).to_bytes(), ruvo::Bytes(65, 0xff));
  ruvo::Bytes max(65, 0xff);
  max[0] = 0;
  EXPECT_EQ(int512::MAXIMUM.to_bytes(), max);
  // The minimum is -2^512 + 1. In 65 bytes that is ff, then 63 zero bytes, then 01.
  ruvo::Bytes min(65, 0);
  min[0] = 0xff;
  min[64] = 0x01;
  EXPECT_EQ(int512::MINIMUM.to_bytes(), min);
  EXPECT_EQ(int512::from_bytes(min), int512::MINIMUM);
  EXPECT_EQ(int512::from_bytes(int512(-12345).to_bytes()), int512(-12345));

  // These patterns have the right width but lie one step outside the range, so from_bytes must
  // check the value as well as the length.
  ruvo::Bytes beyond(65, 0);
  beyond[0] = 0x01;  // 2^512
  EXPECT_EQ(value_error_text([&] { int512::from_bytes(beyond); }),
            "Value " + two_512.get_str() + " does not fit into int512");
  beyond[0] = 0xff;  // -(2^512)
  EXPECT_EQ(value_error_text([&] { int512::from_bytes(beyond); }),
            "Value -" + two_512.get_str() + " does not fit into int512");
  EXPECT_EQ(value_error_text([] { int512::from_bytes(ruvo::Bytes(64, 0)); }),
            "int512.from_bytes() requires 65 bytes but got: 64");
}

TEST(SizedInt, ComparesAndHashesByNumber) {
  EXPECT_EQ(uint8(5), uint32(5));
  EXPECT_EQ(uint8(5), 5);
  // Comparison goes by numeric value. Converting -1 to unsigned first would place it above 0.
  EXPECT_LT(int8(-1), uint8(0));
  // 300 does not fit into uint8, but comparing with it neither throws nor wraps.
  EXPECT_LT(uint8(200), 300);
  EXPECT_EQ(int512(5), 5);
  // Equal numbers must hash alike across widths, because the types compare equal to each other.
  EXPECT_EQ(std::hash<uint8>{}(uint8(5)), std::hash<uint32>{}(uint32(5)));
  EXPECT_EQ(std::hash<uint8>{}(uint8(5)), std::hash<int512>{}(int512(5)));
  std::unordered_set<uint64> set{uint64(1), uint64(2), uint64(1)};
  EXPECT_EQ(set.size(), 2u);
  // Arithmetic goes through plain integers, and is checked when made sized again.
  const int sum = uint8(200).value() + uint8(100).value();
  EXPECT_EQ(sum, 300);
  // The braces matter here too, as parentheses would declare a new variable called sum.
  EXPECT_THROW(uint8{sum}, ruvo::ValueError);
}

TEST(SizedTypes, FormatInLogLines) {
  // The width in the format applies to the number's text, so 5 is padded with three spaces on the
  // left.
  EXPECT_EQ(fmt::format("{} {} {:>4}", uint16(513), int512(-7), uint8(5)), "513 -7    5");
  EXPECT_EQ(fmt::format("{}", SizedBytes<2, "bytes2">::from_hexstr("0aff")), "0aff");
}

}  // namespace
}  // namespace qvrx_rs
