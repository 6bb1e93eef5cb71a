// The public key, signature and secret key types: binary and JSON forms,
// their errors, equality, hashing, fingerprints, and random input.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/bls.hpp"
#include "qvrx_rs/bls/hex_text.hpp"
#include "support/test_paths.hpp"

namespace qvrx_rs {
namespace {

// The text is passed only to label errors raised by from_hex, so a broken vector can be told from
// a failure in the type under test.
std::vector<std::uint8_t> unhex(const std::string& text) { return bls::from_hex(text, "test"); }

const std::string kGeneratorHex =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";

// The error text of from_bytes, or "" when it succeeds.
template <class T>
std::string parse_error(const std::vector<std::uint8_t>& bytes) {
  // Only ruvo::ValueError is turned into text. An exception of another type escapes and fails the
  // calling test, which pins the error type as well as the message.
  try {
    T::from_bytes(bytes);
    return "";
  } catch (const ruvo::ValueError& e) {
    return e.what();
  }
}

TEST(G1ElementTest, DefaultIsIdentityAndStartsASum) {
  G1Element identity;
  EXPECT_TRUE(identity.is_identity());
  // c0 sets the compression and infinity flags (0x80 and 0x40), and with 94 zeros it makes 96
  // digits, or 48 bytes.
  EXPECT_EQ(identity.hex(), "c0" + std::string(94, '0'));
  G1Element g = G1Element::generator();
  EXPECT_EQ(identity + g, g);
  G1Element sum;
  sum += g;
  sum += g;
  EXPECT_EQ(sum, g + g);
  EXPECT_TRUE((g + (-g)).is_identity());
  EXPECT_EQ(G1Element::from_bytes(identity.to_bytes()), identity);
}

TEST(G1ElementTest, BytesJsonAndFingerprint) {
  G1Element g = G1Element::from_bytes(unhex(kGeneratorHex));
  EXPECT_EQ(g, G1Element::generator());
  EXPECT_EQ(g.hex(), kGeneratorHex);
  EXPECT_EQ(g.to_json_text(), "0x" + kGeneratorHex);
  EXPECT_EQ(G1Element::from_json_text(g.to_json_text()), g);
  // The 0x prefix is written on output but is optional on input.
  EXPECT_EQ(G1Element::from_json_text(kGeneratorHex), g);
  EXPECT_EQ(g.get_fingerprint(), 2093959050u);
  // A key made from a seed keeps its fingerprint through its bytes.
  PrivateKey sk = AugSchemeMPL::key_gen(std::vector<std::uint8_t>(32, 0));
  G1Element pk = sk.get_g1();
  EXPECT_EQ(pk.get_fingerprint(), 3913703998u);
  EXPECT_EQ(G1Element::from_bytes(pk.to_bytes()).get_fingerprint(), pk.get_fingerprint());
  // The first text has characters that are not hex digits, the second an odd number of digits.
  EXPECT_THROW(G1Element::from_json_text("0xzz"), ruvo::ValueError);
  EXPECT_THROW(G1Element::from_json_text("0x97f"), ruvo::ValueError);
}

TEST(G1ElementTest, EqualityAndHashFollowThePoint) {
  G1Element g = G1Element::generator();
  G1Element a = g + g + g;
  G1Element b = g + (g + g);  // other projective coordinates, same point
  EXPECT_EQ(a, b);
  // Equal elements must hash alike, so the hash may not depend on which projective coordinates the
  // additions happened to produce.
  EXPECT_EQ(std::hash<G1Element>{}(a), std::hash<G1Element>{}(b));
  EXPECT_FALSE(a == g);
  std::unordered_set<G1Element> set{a, b, g, G1Element()};
  // Four elements go in, but a and b are both 3g and collapse into one, leaving 3g, g and the
  // identity.
  EXPECT_EQ(set.size(), 3u);
}

TEST(G1ElementTest, RejectsBadBytesWithClearTexts) {
  // All-zero input also lacks the compression flag, so these texts show that the length is checked
  // before the content.
  EXPECT_EQ(parse_error<G1Element>(std::vector<std::uint8_t>(47, 0)), "G1Element: expected 48 bytes, got 47");
  EXPECT_EQ(parse_error<G1Element>(std::vector<std::uint8_t>(49, 0)), "G1Element: expected 48 bytes, got 49");
  EXPECT_EQ(parse_error<G1Element>({}), "G1Element: expected 48 bytes, got 0");
  nlohmann::json points = nlohmann::json::parse(quorvex::test::read_data_file("bls/bls12381_points.json"));
  for (const auto& c : points["g1_invalid_encodings"]) {
    std::string error = parse_error<G1Element>(unhex(c["encoding"]));
    EXPECT_NE(error, "") << c["reason"];
    // With start position 0, rfind can match only at the front, so this is a prefix test.
    EXPECT_EQ(error.rfind("G1Element: ", 0), 0u) << error;
  }
  // Index 4 relies on the order of the data file: that entry is on the curve but outside the
  // subgroup.
  EXPECT_EQ(parse_error<G1Element>(unhex(points["g1_invalid_encodings"][4]["encoding"])),
            "G1Element: point is not in the prime-order subgroup");
  // The unchecked form only skips the subgroup test.
  EXPECT_NO_THROW(G1Element::from_bytes_unchecked(unhex(points["g1_invalid_encodings"][4]["encoding"])));
  // Entry 0 is not on the curve, which the unchecked form must still refuse.
  EXPECT_THROW(G1Element::from_bytes_unchecked(unhex(points["g1_invalid_encodings"][0]["encoding"])), ruvo::ValueError);
}

TEST(G2ElementTest, BytesAndErrors) {
  G2Element identity;
  EXPECT_EQ(identity.hex(), "c0" + std::string(190, '0'));
  G2Element g = G2Element::generator();
  EXPECT_EQ(G2Element::from_bytes(g.to_bytes()), g);
  EXPECT_EQ(G2Element::from_json_text(g.to_json_text()), g);
  EXPECT_EQ(identity + g, g);
  // The same point 2g is reached by two different chains of additions.
  EXPECT_EQ(std::hash<G2Element>{}(g + g), std::hash<G2Element>{}((g + identity) + g));
  EXPECT_EQ(parse_error<G2Element>(std::vector<std::uint8_t>(95, 0)), "G2Element: expected 96 bytes, got 95");
  auto bytes = g.to_bytes();
  std::vector<std::uint8_t> bad(bytes.begin(), bytes.end());
  // Clearing the top bit of the first byte removes the compression flag and leaves the rest of a
  // valid encoding intact.
  bad[0] &= 0x7f;
  EXPECT_EQ(parse_error<G2Element>(bad), "G2Element: compression flag not set (only the compressed form is accepted)");
}

TEST(PrivateKeyTest, BytesRangeAndJson) {
  const std::string r_hex = "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";
  EXPECT_EQ(parse_error<PrivateKey>(unhex(r_hex)), "PrivateKey: value is not below the group order");
  EXPECT_EQ(parse_error<PrivateKey>(std::vector<std::uint8_t>(31, 1)), "PrivateKey: expected 32 bytes, got 31");
  std::vector<std::uint8_t> r_minus_1 = unhex(r_hex);
  // The order ends in byte 01, so zeroing that byte subtracts one without a borrow and gives the
  // largest accepted key.
  r_minus_1.back() = 0;
  PrivateKey top = PrivateKey::from_bytes(r_minus_1);
  // Since r * g is the identity, (r - 1) * g equals -g.
  EXPECT_EQ(top.get_g1(), -G1Element::generator());
  // Zero is a key whose public key is the identity.
  PrivateKey zero = PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0));
  EXPECT_TRUE(zero.get_g1().is_identity());
  EXPECT_EQ(PrivateKey::from_json_text(top.to_json_text()), top);
  EXPECT_EQ(top.to_json_text(), "0x" + bls::to_hex(r_minus_1));
  EXPECT_EQ(std::hash<PrivateKey>{}(top), std::hash<PrivateKey>{}(PrivateKey::from_bytes(r_minus_1)));
  EXPECT_FALSE(top == zero);
}

// Random bytes never crash a parser: each either gives a value whose bytes
// read back the same or fails with a value error.
TEST(ElementFuzzTest, RandomBytesParseOrFailCleanly) {
  // The fixed seed gives the same inputs on every run, so a failure can be reproduced.
  std::mt19937_64 rng(12381);
  // The tag argument only carries the type to parse; its value is not used.
  auto check = [&](auto tag, std::size_t size) {
    using T = decltype(tag);
    int parsed = 0;
    for (int round = 0; round < 1500; ++round) {
      // Every tenth round draws a length from 0 to 2 * size - 1, so empty, short and long inputs
      // occur too.
      std::size_t length = (round % 10 == 0) ? rng() % (2 * size) : size;
      std::vector<std::uint8_t> bytes(length);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      // Most rounds carry the compression flag alone, to reach the curve checks.
      if (!bytes.empty() && round % 4 != 0) bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0x1f) | 0x80);
      try {
        T value = T::from_bytes(bytes);
        auto back = value.to_bytes();
        // Accepted input must be reproduced exactly, so no value may be readable from two
        // different encodings.
        EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), bytes);
        ++parsed;
      } catch (const ruvo::ValueError&) {
      }
    }
    return parsed;
  };
  // The counts for both groups are ignored, because a random curve point almost never lies in the
  // prime-order subgroup.
  check(G1Element(), 48);
  check(G2Element(), 96);
  // Forcing the flag makes the first byte at least 0x80, above the leading 0x73 of r, so those
  // rounds fail. Of the 375 others, 75 draw a random length; about 45% of the remaining 300 pass,
  // roughly 136.
  EXPECT_GT(check(PrivateKey(), 32), 100);  // about half of all 32-byte strings are below r
}

}  // namespace
}  // namespace qvrx_rs
