// Hashing to G2 against the published vectors of RFC 9380 (expand_message_xmd
// and the BLS12381G2_XMD:SHA-256_SSWU_RO_ suite, step by step).

#include "qvrx_rs/bls/hash_to_curve.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/hex_text.hpp"
#include "support/test_paths.hpp"

namespace qvrx_rs::bls {
namespace {

std::vector<std::uint8_t> unhex(const std::string& text) { return from_hex(text, "test vector"); }
std::string hex(const std::uint8_t* bytes, std::size_t n) { return to_hex({bytes, n}); }

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void; a rejected
// encoding is recorded as a failure and the test runs on.
Fp fp_of(const nlohmann::json& text) {
  auto bytes = unhex(text.get<std::string>());
  Fp out;
  EXPECT_TRUE(Fp::from_bytes_be(bytes.data(), out));
  return out;
}

Fp2 fp2_of(const nlohmann::json& value) { return {fp_of(value["c0"]), fp_of(value["c1"])}; }

// The view borrows the characters of text, so the string must outlive it; the tests pass a named
// local.
ruvo::ByteView text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Projective coordinates are not unique for a point, so the comparison is made on affine x and y.
void expect_affine(const G2Point& p, const nlohmann::json& expected, const std::string& label) {
  Fp2 x, y;
  point_to_affine(p, x, y);
  EXPECT_EQ(x, fp2_of(expected["x"])) << label;
  EXPECT_EQ(y, fp2_of(expected["y"])) << label;
}

class HashToCurveTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the vectors are parsed afresh every time.
  void SetUp() override {
    vectors_ = nlohmann::json::parse(quorvex::test::read_data_file("bls/bls12381_hash_to_g2.json"));
  }
  nlohmann::json vectors_;
};

TEST_F(HashToCurveTest, ExpandMessageXmd) {
  const auto& suite = vectors_["expand_message_xmd_sha256"];
  std::string dst = suite["dst"];
  for (const auto& v : suite["vectors"]) {
    std::string msg = v["msg"];
    std::size_t length = v["len_in_bytes"];
    auto out = expand_message_xmd(text_bytes(msg), dst, length);
    EXPECT_EQ(hex(out.data(), out.size()), v["uniform_bytes"]) << msg.substr(0, 20) << " " << length;
  }
  // The tag's length is appended to it as a single byte, so 255 is the longest that fits and 256
  // must throw.
  EXPECT_THROW(expand_message_xmd({}, std::string(256, 'x'), 32), ruvo::ValueError);
  // 256 * 32 = 8192 bytes would need 256 blocks, one more than the one-byte block counter can
  // number; the length itself is still below the 65535 limit.
  EXPECT_THROW(expand_message_xmd({}, dst, 256 * 32), ruvo::ValueError);
}

TEST_F(HashToCurveTest, HashToG2StepByStep) {
  const auto& suite = vectors_["hash_to_g2"];
  std::string dst = suite["dst"];
  for (const auto& v : suite["vectors"]) {
    std::string msg = v["msg"];
    std::string label = "msg '" + msg.substr(0, 20) + "'";
    Fp2 u[2];
    // Each stage is compared in turn, so the first mismatch shows where the computation went
    // astray.
    hash_to_field_fp2(text_bytes(msg), dst, u);
    EXPECT_EQ(u[0], fp2_of(v["u"][0])) << label;
    EXPECT_EQ(u[1], fp2_of(v["u"][1])) << label;
    expect_affine(map_to_curve_g2(u[0]), v["Q0"], label + " Q0");
    expect_affine(map_to_curve_g2(u[1]), v["Q1"], label + " Q1");
    // This runs the whole chain again by another route: hash_to_g2 interleaves the two maps and
    // shares one inversion, while map_to_curve_g2 inverts for each point.
    G2Point p = hash_to_g2(text_bytes(msg), dst);
    expect_affine(p, v["P"], label + " P");
    EXPECT_TRUE(g2_in_subgroup(p));
    std::uint8_t compressed[96];
    g2_compress(p, compressed);
    EXPECT_EQ(hex(compressed, 96), v["P_compressed"]) << label;
  }
}

TEST_F(HashToCurveTest, ExceptionalSwuInputs) {
  // u = 0 makes Z^2 u^4 + Z u^2 vanish: the map's special case.
  G2Point p = map_to_curve_g2(Fp2::zero());
  // With that sum zero, swu_start takes x1 = B / (Z A), which keeps the denominator invertible.
  // The mapped point need only lie on the curve; membership in G2 is checked after the cofactor is
  // cleared.
  EXPECT_TRUE(point_on_curve(p));
  EXPECT_TRUE(g2_in_subgroup(g2_clear_cofactor(p)));
}

}  // namespace
}  // namespace qvrx_rs::bls
