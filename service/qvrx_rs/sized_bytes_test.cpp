/*
 * Pins down the observable behaviour of the sized byte strings and of the reader they parse from:
 * exact error texts, hex and literal notation, consumed bytes, ordering, hashing and random
 * filling. Each test builds its own values and shares nothing with the others. The message checks
 * compare whole strings, so a change of wording in the implementation breaks them.
 */
#include "qvrx_rs/sized_bytes.hpp"

#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "support/thrown_text.hpp"

namespace qvrx_rs {
namespace {

using quorvex::test::value_error_text;

TEST(SizedBytes, LengthIsCheckedAtConstruction) {
  EXPECT_THROW(bytes32(ruvo::Bytes(31, 0)), ruvo::ValueError);
  EXPECT_THROW(bytes32(ruvo::Bytes(33, 0)), ruvo::ValueError);
  EXPECT_EQ(value_error_text([] { bytes32(ruvo::Bytes{1, 2, 3}); }), "bad bytes32 initializer b'\\x01\\x02\\x03'");
  // A sized value of another length picks the constructor that always throws and prints hex, hence
  // 64 zeros here and no byte literal.
  EXPECT_EQ(value_error_text([] { bytes8{bytes32::zeros}; }), "bad bytes8 initializer " + std::string(64, '0'));
  EXPECT_EQ(value_error_text([] { bytes32::from_hexstr(""); }), "bad bytes32 initializer b''");
}

TEST(SizedBytes, ByteLiteralNotationInMessages) {
  struct Case {
    ruvo::Bytes bytes;
    const char* literal;
  };
  // A single quote alone switches the delimiters to double quotes; with both kinds present the
  // single quotes return and the inner one is escaped. 0x7f and 0x80 lie just above the printable
  // range.
  for (const Case& c : {
           Case{{'a', 'b', 'c'}, "b'abc'"},
           Case{{'\'', 'x'}, "b\"'x\""},
           Case{{'\'', '"'}, "b'\\'\"'"},
           Case{{'\\', '\t', '\n', '\r', 0x7f, 0x80}, "b'\\\\\\t\\n\\r\\x7f\\x80'"},
       }) {
    EXPECT_EQ(bytes_literal(c.bytes), c.literal);
  }
}

TEST(SizedBytes, HexTextInBothDirections) {
  const bytes4 v = bytes4::from_hexstr("0A1B2CFF");
  EXPECT_EQ(v.hex(), "0a1b2cff");
  EXPECT_EQ(to_string(v), "0a1b2cff");
  EXPECT_EQ(v.repr(), "<bytes4: 0a1b2cff>");
  EXPECT_EQ(bytes4::from_hexstr("0x0a1b2cff"), v);
  EXPECT_EQ(bytes4::from_hexstr("0X0a1b2cff"), v);
  EXPECT_EQ(bytes4::from_hexstr("0a 1b\t2c\nff"), v);
  // One prefix is dropped, leaving "0x0a1b2c", whose 'x' is no digit.
  EXPECT_THROW(bytes4::from_hexstr("0x0x0a1b2c"), ruvo::ValueError);
  // The odd last digit fails in the decoder, before the length is looked at.
  EXPECT_THROW(bytes32::from_hexstr(std::string(63, 'a')), ruvo::ValueError);
  std::string spaced;
  for (int i = 0; i < 32; ++i) spaced += "ab ";
  EXPECT_EQ(bytes32::from_hexstr(spaced), bytes32(ruvo::Bytes(32, 0xab)));
  EXPECT_EQ(hexstr_to_bytes("12 34"), (ruvo::Bytes{0x12, 0x34}));
  EXPECT_THROW(hexstr_to_bytes("1 2"), ruvo::ValueError);
  EXPECT_THROW(hexstr_to_bytes(" 0x12"), ruvo::ValueError);
  // The plain decoder takes no prefix: the 'x' is the bad digit.
  EXPECT_EQ(value_error_text([] { bytes_fromhex("0x12"); }),
            "non-hexadecimal number found in fromhex() arg at position 1");
  EXPECT_EQ(value_error_text([] { bytes_fromhex("12 3"); }),
            "non-hexadecimal number found in fromhex() arg at position 4");
}

TEST(SizedBytes, ParseAndStreamUseExactlyTheBytes) {
  ruvo::Bytes data(40, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  ByteReader r(data);
  const bytes32 v = bytes32::parse(r);
  EXPECT_EQ(r.tell(), 32u);
  ByteWriter w;
  v.stream(w);
  EXPECT_EQ(w.data(), ruvo::Bytes(data.begin(), data.begin() + 32));
  // Eight bytes remain, values 32 to 39, so the parse gets a short read and the length check
  // throws. They include both quote kinds, so the literal uses single quotes and escapes the last
  // byte. The reader still ends at the end of the data.
  const std::string message = value_error_text([&] { bytes32::parse(r); });
  EXPECT_EQ(message, "bad bytes32 initializer b' !\"#$%&\\''");
  EXPECT_TRUE(r.at_end());
}

TEST(SizedBytes, ZerosEqualityAndHash) {
  EXPECT_EQ(bytes32::zeros.hex(), std::string(64, '0'));
  EXPECT_EQ(bytes480::zeros.size(), 480u);
  EXPECT_EQ(bytes4::zeros, ruvo::Bytes(4, 0));
  const ruvo::Bytes raw(32, 7);
  const bytes32 v(raw);
  EXPECT_TRUE(v == raw);
  EXPECT_EQ(std::hash<bytes32>{}(v), hash_bytes(raw));
  // The first differing byte decides: 00 is less than 01, whatever follows.
  EXPECT_LT(bytes4::from_hexstr("00ffffff"), bytes4::from_hexstr("01000000"));
  // The same bytes under another sized type of that length.
  using other32 = SizedBytes<32, "other32">;
  EXPECT_EQ(other32(v).view().size(), 32u);
  // The repeated value collapses, which needs equality and hash to agree.
  std::unordered_set<bytes32> set{v, v, bytes32::zeros};
  EXPECT_EQ(set.size(), 2u);
}

// Equal seeds must give equal values, so the fill may depend on nothing but the generator. Two
// secrets could only coincide with negligible probability.
TEST(SizedBytes, RandomAndSecret) {
  std::mt19937_64 a(42);
  std::mt19937_64 b(42);
  EXPECT_EQ(bytes32::random(a), bytes32::random(b));
  EXPECT_NE(bytes32::secret(), bytes32::secret());
  // 100 is no multiple of 8: the thirteenth 64-bit word supplies just the last 4 bytes, which
  // exercises the inner bound of the fill loop.
  EXPECT_EQ(bytes100::random().size(), 100u);
}

// Separates the forgiving read, which returns what is left, from read_exact, skip and seek, which
// throw when asked to go past the end.
TEST(ByteReader, ReadsAreBoundsChecked) {
  const ruvo::Bytes data{1, 2, 3};
  ByteReader r(data);
  EXPECT_EQ(r.read(2).size(), 2u);
  EXPECT_EQ(r.read(5).size(), 1u) << "a short read at the end";
  EXPECT_TRUE(r.at_end());
  r.seek(0);
  EXPECT_THROW(r.read_exact(4), ruvo::AssertionFailure);
  EXPECT_EQ(r.tell(), 0u) << "a failed exact read does not move";
  EXPECT_EQ(r.read_byte(), 1);
  // One byte was just read, so two are left and skipping three must fail.
  EXPECT_THROW(r.skip(3), ruvo::AssertionFailure);
  EXPECT_THROW(r.seek(4), ruvo::ValueError);
}

}  // namespace
}  // namespace qvrx_rs
