/*
 * Tests the Bech32m functions from two sides. The fixture tests run over string lists from a JSON
 * file and compare decoding, re-encoding and witness programs with the recorded results. The plain
 * tests need no file: they make a valid text with the encoder, then damage or resize it, so that a
 * refusal can be put down to that one change. Errors are compared by their text through
 * value_error_text, while bech32_decode is checked for an empty result.
 */
#include "ruvo/util/bech32m.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/util/byte_types.hpp"
#include "support/test_paths.hpp"
#include "support/thrown_text.hpp"

namespace ruvo::util {
namespace {

class Bech32mVectors : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one parsed copy and must
  // leave it unchanged.
  static void SetUpTestSuite() { vectors_ = nlohmann::json::parse(quorvex::test::read_data_file("bech32m.json")); }
  static nlohmann::json vectors_;
};
nlohmann::json Bech32mVectors::vectors_;

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

using quorvex::test::value_error_text;

TEST_F(Bech32mVectors, ValidStringsDecodeAndEncodeBack) {
  for (const auto& entry : vectors_["valid_bech32m"]) {
    const std::string text = entry.get<std::string>();
    SCOPED_TRACE(text);
    const auto decoded = bech32_decode(text);
    ASSERT_TRUE(decoded.has_value());
    // Decoding lowers the case and the encoder writes lower-case characters, so an upper-case
    // vector comes back in lower case.
    EXPECT_EQ(bech32_encode(decoded->hrp, decoded->data), lower(text));
  }
  for (const auto& example : vectors_["decoded_examples"]) {
    const auto decoded = bech32_decode(example["string"].get<std::string>());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->hrp, example["hrp"].get<std::string>());
    // The hex holds one byte per 5-bit value, without the checksum.
    EXPECT_EQ(decoded->data, hexstr_to_bytes(example["data_words_hex"].get<std::string>()));
  }
}

TEST_F(Bech32mVectors, InvalidStringsAreRejected) {
  for (const auto& entry : vectors_["invalid_bech32m"]) {
    // Hex lets the file describe texts with bytes that JSON could not hold directly.
    const ruvo::Bytes raw = hexstr_to_bytes(entry["bytes_hex"].get<std::string>());
    const std::string text(raw.begin(), raw.end());
    SCOPED_TRACE(entry["reason"].get<std::string>() + ": " + text);
    EXPECT_FALSE(bech32_decode(text).has_value());
  }
}

TEST_F(Bech32mVectors, WitnessProgramsOfVersionOneAndAbove) {
  for (const auto& entry : vectors_["segwit_valid"]) {
    const std::string address = entry["address"].get<std::string>();
    const std::string script = entry["scriptPubKey"].get<std::string>();
    SCOPED_TRACE(address);
    const auto decoded = bech32_decode(address);
    // rfind with position 0 tests the beginning only: a script starting with "00" is version 0.
    if (script.rfind("00", 0) == 0) {
      EXPECT_FALSE(decoded.has_value()) << "version 0 carries the Bech32 checksum, which is not accepted";
      continue;
    }
    ASSERT_TRUE(decoded.has_value());
    // The first value is the version by itself and no part of the bit stream, so regrouping starts
    // at the second.
    const std::uint8_t version = decoded->data.at(0);
    const std::vector<std::uint8_t> program =
        convertbits(ruvo::ByteView(decoded->data).subspan(1), 5, 8, false);
    // The script is the version opcode, the program length, then the program: version 1 gives
    // 0x51, and a 32-byte program 0x20.
    ruvo::Bytes expected{static_cast<std::uint8_t>(0x50 + version), static_cast<std::uint8_t>(program.size())};
    expected.insert(expected.end(), program.begin(), program.end());
    EXPECT_EQ(expected, hexstr_to_bytes(script));
  }
  for (const auto& entry : vectors_["segwit_invalid"]) {
    const std::string address = entry["address"].get<std::string>();
    const std::string reason = entry["reason"].get<std::string>();
    SCOPED_TRACE(reason + ": " + address);
    const auto decoded = bech32_decode(address);
    // Only reasons that the text layer or convertbits can detect are asserted; an entry with
    // another reason passes through without a check.
    if (reason.find("Bech32 instead of Bech32m") != std::string::npos ||
        reason.find("Invalid character") != std::string::npos || reason == "Mixed case") {
      EXPECT_FALSE(decoded.has_value());
    } else if (reason.find("padding") != std::string::npos) {
      // The checksum of these is right, so decoding succeeds and the fault shows only when the
      // values are regrouped into bytes.
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(value_error_text([&] { convertbits(ruvo::ByteView(decoded->data).subspan(1), 5, 8, false); }),
                "Invalid bits");
    }
  }
}

TEST(Bech32m, DecodingRules) {
  const qvrx_rs::bytes32 hash = qvrx_rs::bytes32::from_hexstr(std::string(64, '7'));
  const std::string address = encode_puzzle_hash(hash, "qvx");
  // The 59 are the separator, 52 data characters for 256 bits, and six of checksum.
  EXPECT_EQ(address.size(), 3u + 59u);
  std::string upper = address;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_TRUE(bech32_decode(upper).has_value());
  EXPECT_EQ(bech32_decode(upper)->hrp, "qvx");
  // The valid address with one letter in upper case: the case alone is at fault.
  std::string mixed = address;
  mixed[0] = 'Q';
  EXPECT_FALSE(bech32_decode(mixed).has_value());
  EXPECT_EQ(value_error_text([&] { decode_puzzle_hash(mixed); }), "Invalid Address");
  // The last three bytes are U+3000, so the strip has to step back over a multi-byte character
  // before it reaches the line feed.
  EXPECT_EQ(decode_puzzle_hash(" \t" + address + "\n\xE3\x80\x80"), hash) << "white space around is ignored";
  // Bytes that only look like white space once their malformed UTF-8 is
  // decoded loosely are no white space: "\xC2\x05" (no continuation byte,
  // read as U+0085) and "\xC0\xA0" (an overlong U+0020).
  for (const std::string& junk : {std::string("\xC2\x05"), std::string("\xC0\xA0"), std::string("\xE0\x80\xA0")}) {
    // Junk that is not stripped stays in the text, where bytes outside 33 to 126 make it invalid.
    EXPECT_FALSE(bech32_decode(junk + address).has_value()) << "before";
    EXPECT_FALSE(bech32_decode(address + junk).has_value()) << "after";
  }
  EXPECT_EQ(decode_puzzle_hash("\xC2\x85" + address + "\xC2\xA0"), hash) << "well-formed U+0085 and U+00A0 are";
  std::string blank_inside = address;
  // Position 10 lies in the data part, after "qvx1", where no stripping reaches.
  blank_inside.insert(10, " ");
  EXPECT_FALSE(bech32_decode(blank_inside).has_value());

  // Exactly six characters after the separator is an empty data part; five are too few.
  const std::string empty_data = bech32_encode("a", {});
  ASSERT_TRUE(bech32_decode(empty_data).has_value());
  EXPECT_TRUE(bech32_decode(empty_data)->data.empty());
  // One character less leaves length 7, while the separator at 1 needs 1 + 7 = 8.
  EXPECT_FALSE(bech32_decode(empty_data.substr(0, empty_data.size() - 1)).has_value());
  EXPECT_FALSE(bech32_decode(bech32_encode("", {1, 2})).has_value()) << "empty HRP";

  // The length limit: 90 by default, larger when asked.
  const std::string ninety = bech32_encode("a", Bech32Data(90 - 8, 0));
  // Prefix, separator and checksum take 8 characters, so 82 data values fill the text to exactly
  // 90.
  ASSERT_EQ(ninety.size(), 90u);
  EXPECT_TRUE(bech32_decode(ninety).has_value());
  const std::string ninety_one = bech32_encode("a", Bech32Data(91 - 8, 0));
  EXPECT_FALSE(bech32_decode(ninety_one).has_value());
  EXPECT_TRUE(bech32_decode(ninety_one, 94).has_value());

  // The separator is the last "1".
  const std::string with_one = bech32_encode("a1b", {3, 4});
  ASSERT_TRUE(bech32_decode(with_one).has_value());
  EXPECT_EQ(bech32_decode(with_one)->hrp, "a1b");
}

TEST(Bech32m, PuzzleHashesRoundTripForPrefixes) {
  const qvrx_rs::bytes32 hash = qvrx_rs::bytes32::from_hexstr(
      "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  // Covers a prefix with the separator in it, both ends of the accepted character range ("!" is
  // 33, "~" is 126), and 31 characters, which reach the limit: 31 + 59 = 90.
  const std::vector<std::string> prefixes = {"qvx", "tqvx", "a1", "!", std::string(31, '~'), "qv{}|@09"};
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(decode_puzzle_hash(encode_puzzle_hash(hash, prefix)), hash);
  }
  EXPECT_FALSE(bech32_decode(encode_puzzle_hash(hash, std::string(32, 'a'))).has_value()) << "longer than 90";
  // 31 or 33 bytes of data fail in bytes32.
  for (std::size_t n : {31u, 33u}) {
    // Checksum and padding are valid here, so the byte count is the only thing left to fail.
    const std::string text = bech32_encode("qvx", convertbits(ruvo::Bytes(n, 1), 8, 5));
    // Compares only the start of the message, leaving the rest of its wording free.
    EXPECT_EQ(value_error_text([&] { decode_puzzle_hash(text); }).rfind("bad bytes32 initializer", 0), 0u);
  }
}

TEST(Bech32m, ConvertBits) {
  ruvo::Bytes hash(32, 0);
  EXPECT_EQ(convertbits(hash, 8, 5).size(), 52u);
  // 256 bits are 51 groups and one spare bit. Without padding that bit is dropped, which is
  // allowed because it is zero.
  EXPECT_EQ(convertbits(hash, 8, 5, false).size(), 51u);
  hash[31] = 1;  // the one bit left over is set
  EXPECT_EQ(value_error_text([&] { convertbits(hash, 8, 5, false); }), "Invalid bits");
  const std::vector<std::uint8_t> words = convertbits(ruvo::Bytes(32, 0xff), 8, 5);
  EXPECT_EQ(convertbits(words, 5, 8, false), ruvo::Bytes(32, 0xff));
  std::vector<std::uint8_t> bad_padding = words;
  // The last value carries one data bit and four padding bits, so 16 becomes 17 and the padding is
  // no longer zero.
  bad_padding.back() |= 1;
  EXPECT_EQ(value_error_text([&] { convertbits(bad_padding, 5, 8, false); }), "Invalid bits");
  // 32 needs six bits and so does not fit a 5-bit group.
  EXPECT_EQ(value_error_text([] { convertbits(ruvo::Bytes{32}, 5, 8); }), "Invalid Value");
  EXPECT_EQ(value_error_text([] { bech32_encode("a", {32}); }), "Invalid Value");
}

}  // namespace
}  // namespace ruvo::util
