/*
 * Fixes what peers see of each other: version texts, announced capabilities, and the exact bytes
 * of the two shared records. The byte strings are written out by hand, so a changed field order or
 * width fails here even if reading and writing still agree with each other.
 */
#include "ruvo/protocols/shared_protocol.hpp"

#include <gtest/gtest.h>

#include "ruvo/util/byte_types.hpp"

namespace ruvo::protocols {
namespace {

using qvrx_rs::uint16;

TEST(SharedProtocol, ProtocolVersions) {
  for (NodeType type : kAllNodeTypes) {
    SCOPED_TRACE(node_type_name(type));
    EXPECT_EQ(protocol_version(type), type == NodeType::WALLET ? "0.0.38" : "0.0.36");
  }
}

TEST(SharedProtocol, DefaultCapabilities) {
  const auto& harvester = default_capabilities(NodeType::HARVESTER);
  EXPECT_EQ(harvester, (CapabilityPairs{{uint16(1), "1"}, {uint16(2), "1"}, {uint16(3), "1"}}));
  // Comparing addresses shows that these node types share one list rather than holding equal
  // copies.
  EXPECT_EQ(&default_capabilities(NodeType::FARMER), &harvester);
  EXPECT_EQ(default_capabilities(NodeType::FULL_NODE).size(), 4u);
  // In a record the list of three pairs takes 25 bytes.
  EXPECT_EQ(util::to_bytes(harvester),
            util::hexstr_to_bytes("00000003" "0001000000013100" "02000000013100" "0300000001" "31"));
  EXPECT_EQ(known_active_capabilities(harvester),
            (std::vector{Capability::BASE, Capability::BLOCK_HEADERS, Capability::RATE_LIMITS_V2}));
  EXPECT_EQ(known_active_capabilities(default_capabilities(NodeType::FULL_NODE)).back(), Capability::MEMPOOL_UPDATES);
}

TEST(SharedProtocol, KnownActiveCapabilities) {
  struct Case {
    const char* what;
    CapabilityPairs values;
    std::vector<Capability> active;
  };
  // Only the exact text "1" turns a capability on; "true", "01" and " 1" do not. A repeated code
  // is reported once, an earlier "0" does not block a later "1", and codes 9 and 99 are dropped
  // without an error.
  const Case cases[] = {
      {"repeated", {{uint16(3), "1"}, {uint16(3), "1"}}, {Capability::RATE_LIMITS_V2}},
      {"off then on", {{uint16(2), "0"}, {uint16(2), "1"}}, {Capability::BLOCK_HEADERS}},
      {"other states", {{uint16(1), "0"}, {uint16(1), "true"}, {uint16(1), "01"}, {uint16(1), " 1"}}, {}},
      {"unknown code", {{uint16(9), "1"}, {uint16(1), "1"}}, {Capability::BASE}},
      {"empty", {}, {}},
      {"mixed", {{uint16(1), "1"}, {uint16(3), "0"}, {uint16(99), "1"}}, {Capability::BASE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(known_active_capabilities(c.values), c.active);
  }
}

TEST(SharedProtocol, RecordForms) {
  struct Case {
    const char* what;
    ruvo::Bytes bytes;
    const char* hex;
  };
  const Handshake handshake{"mainnet", "0.0.36", "1.0", uint16(8444), qvrx_rs::uint8(2),
                            default_capabilities(NodeType::HARVESTER)};
  // Each text is a 4-byte length and its bytes, and an optional value starts with a presence byte.
  // The handshake takes 11 + 10 + 7 bytes for its texts, 2 for the port (8444 is 20fc), 1 for the
  // node type and 25 for the capabilities, 56 in all.
  const Case cases[] = {
      {"error -4 without data", util::to_bytes(Error{qvrx_rs::int16(-4), "", std::nullopt}), "fffc0000000000"},
      {"error with data", util::to_bytes(Error{qvrx_rs::int16(1), "ab", ruvo::Bytes{0x07}}),
       "0001" "000000026162" "01" "0000000107"},
      {"handshake", util::to_bytes(handshake),
       "000000076d61696e6e6574" "00000006302e302e3336" "00000003312e30" "20fc" "02"
       "00000003" "0001000000013100" "02000000013100" "0300000001" "31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bytes, util::hexstr_to_bytes(c.hex));
  }
  // Reading the bytes back must restore every field, the nested capability pairs included.
  EXPECT_EQ(util::from_bytes<Handshake>(util::to_bytes(handshake)), handshake);
}

}  // namespace
}  // namespace ruvo::protocols
