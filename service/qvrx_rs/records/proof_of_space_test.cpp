// The exact binary form of ProofOfSpace, and the refusal of keys that are no
// public keys, as a peer may send them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {
namespace {

// The compressed BLS12-381 G1 generator and the identity, as published.
const std::string kGeneratorHex =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
const std::string kIdentityHex = "c0" + std::string(94, '0');
// x = 0 is on the curve (y = 2) but the point has order 3: outside G1.
const std::string kOffSubgroupHex = "80" + std::string(94, '0');

std::string repeat(const std::string& byte_hex, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += byte_hex;
  return out;
}

ruvo::Bytes hex(const std::string& text) { return hexstr_to_bytes(text); }

struct LayoutCase {
  const char* name;
  ProofOfSpace record;
  std::string wire_hex;
};

TEST(ProofOfSpaceTest, BinaryFormIsTheFieldsInOrder) {
  const bytes32 challenge(ruvo::Bytes(32, 0x11));
  const G1Element generator = G1Element::generator();
  const std::vector<LayoutCase> cases = {
      {"pool key, no contract",
       ProofOfSpace{challenge, generator, std::nullopt, G1Element(), uint8(32), ruvo::Bytes{0xaa, 0xbb, 0xcc}},
       repeat("11", 32) + "01" + kGeneratorHex + "00" + kIdentityHex + "20" + "00000003" + "aabbcc"},
      {"contract, no pool key",
       ProofOfSpace{challenge, std::nullopt, bytes32(ruvo::Bytes(32, 0x22)), generator, uint8(25), ruvo::Bytes{}},
       repeat("11", 32) + "00" + "01" + repeat("22", 32) + kGeneratorHex + "19" + "00000000"},
      {"neither", ProofOfSpace{challenge, std::nullopt, std::nullopt, generator, uint8(0xff), ruvo::Bytes{0x01}},
       repeat("11", 32) + "00" + "00" + kGeneratorHex + "ff" + "00000001" + "01"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ruvo::Bytes wire = hex(c.wire_hex);
    EXPECT_EQ(bytes_to_hex(ruvo::util::to_bytes(c.record)), c.wire_hex);
    EXPECT_EQ(ruvo::util::from_bytes<ProofOfSpace>(wire), c.record);
  }
}

TEST(ProofOfSpaceTest, TheProofLengthBoundsTheRead) {
  // A length prefix beyond the data left fails instead of reading past it.
  const std::string head = repeat("11", 32) + "00" + "00" + kGeneratorHex + "20";
  EXPECT_THROW(ruvo::util::from_bytes<ProofOfSpace>(hex(head + "00000004" + "aabbcc")), ruvo::AssertionFailure);
  EXPECT_THROW(ruvo::util::from_bytes<ProofOfSpace>(hex(head + "ffffffff")), ruvo::AssertionFailure);
}

TEST(ProofOfSpaceTest, PointsThatAreNoPublicKeysAreRefused) {
  // The off-subgroup encoding is a valid curve point: only the subgroup check
  // tells it apart.
  ASSERT_NO_THROW(G1Element::from_bytes_unchecked(hex(kOffSubgroupHex)));
  const struct {
    const char* name;
    std::string point_hex;
  } bad_points[] = {
      {"outside the subgroup", kOffSubgroupHex},
      {"compression flag missing", "17" + kGeneratorHex.substr(2)},
      {"x not below p", "9a" + repeat("ff", 47)},
      {"infinity with x bits", "c0" + repeat("00", 46) + "01"},
  };
  const std::string challenge = repeat("11", 32);
  const std::string tail = "20" + std::string("00000000");
  for (const auto& bad : bad_points) {
    SCOPED_TRACE(bad.name);
    EXPECT_THROW(ruvo::util::from_bytes<ProofOfSpace>(hex(challenge + "00" + "00" + bad.point_hex + tail)),
                 ruvo::ValueError)
        << "as the plot public key";
    EXPECT_THROW(
        ruvo::util::from_bytes<ProofOfSpace>(hex(challenge + "01" + bad.point_hex + "00" + kGeneratorHex + tail)),
        ruvo::ValueError)
        << "as the pool public key";

    nlohmann::json json = ruvo::util::to_json_dict(
        ProofOfSpace{bytes32(), std::nullopt, std::nullopt, G1Element::generator(), uint8(32), ruvo::Bytes{}});
    json["plot_public_key"] = "0x" + bad.point_hex;
    EXPECT_THROW(ruvo::util::from_json_dict<ProofOfSpace>(json), ruvo::util::ConversionError) << "in JSON";
  }
}

}  // namespace
}  // namespace qvrx_rs
