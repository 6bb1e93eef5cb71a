/*
 * Checks the peer address records: canonical text, key and group bytes, port limits, equality,
 * hashing and the streamed form. Expected bytes are written as hex and decoded by the local
 * helper.
 */
#include "ruvo/types/peer_info.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::types {
namespace {

ruvo::Bytes hex(const std::string& text) { return qvrx_rs::hexstr_to_bytes(text); }

TEST(PeerInfo, KeysAndGroups) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* canonical;
    std::string key;
    std::string group;
  };
  // The first key is 2002, the four octets, ten zero bytes and port 20fc, 18 bytes in total. Two
  // spellings of one IPv6 address must give the same results. The IPv4-mapped address is handled
  // as IPv6, so its group is 00 and four zero bytes.
  const Case cases[] = {
      {"1.2.3.4", 8444, "1.2.3.4", "200201020304" + std::string(20, '0') + "20fc", "010102"},
      {"2001:db8::1", 8444, "2001:db8::1", "20010db8" + std::string(22, '0') + "0120fc", "0020010db8"},
      {"2001:DB8:0:0:0:0:0:1", 8444, "2001:db8::1", "20010db8" + std::string(22, '0') + "0120fc", "0020010db8"},
      {"::ffff:1.2.3.4", 1, "::ffff:1.2.3.4", std::string(20, '0') + "ffff01020304" + "0001", "0000000000"},
  };
  for (const Case& c : cases) {
    const PeerInfo peer(c.host, c.port);
    EXPECT_EQ(peer.host(), c.canonical) << c.host;
    EXPECT_EQ(peer.get_key(), hex(c.key)) << c.host;
    EXPECT_EQ(peer.get_key().size(), 18u);
    EXPECT_EQ(peer.get_group(), hex(c.group)) << c.host;
  }
}

TEST(PeerInfo, PortRangeAndAddressFirst) {
  EXPECT_EQ(PeerInfo("1.2.3.4", 0).port(), 0);
  EXPECT_EQ(PeerInfo("1.2.3.4", 65535).port(), 65535);
  // These are the nearest values outside the range on either side.
  for (std::int64_t port : {65536, -1}) {
    try {
      PeerInfo("1.2.3.4", port);
      // Reached only if the constructor accepts the port, which would otherwise let the test pass
      // unnoticed.
      ADD_FAILURE();
    } catch (const ruvo::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Value " + std::to_string(port) + " does not fit into uint16");
    }
  }
  try {
    // Host and port are both invalid here, so the message shows which one is checked first.
    PeerInfo("pool.example", 70000);
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "'pool.example' does not appear to be an IPv4 or IPv6 address");
  }
}

TEST(PeerInfo, EqualityHashAndText) {
  const util::IPAddress ip = util::IPAddress::create("203.0.113.7");
  const PeerInfo a(ip, 8444);
  EXPECT_EQ(a.ip(), ip);
  const PeerInfo b("203.0.113.7", 8444);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<PeerInfo>{}(a), std::hash<PeerInfo>{}(b));
  EXPECT_FALSE(a == PeerInfo("203.0.113.7", 8445));
  EXPECT_EQ(a.repr(), "PeerInfo(_ip=IPv4Address('203.0.113.7'), _port=8444)");
}

TEST(UnresolvedPeerInfo, SetMembership) {
  std::unordered_set<UnresolvedPeerInfo> peers;
  peers.insert({"pool.example", qvrx_rs::uint16(8444)});
  // The repeated entry must collapse into one, which needs equality and the hash to agree.
  peers.insert({"pool.example", qvrx_rs::uint16(8444)});
  peers.insert({"203.0.113.7", qvrx_rs::uint16(8444)});
  EXPECT_EQ(peers.size(), 2u);
}

TEST(TimestampedPeerInfo, BinaryForm) {
  const TimestampedPeerInfo record{"1.2.3.4", qvrx_rs::uint16(8444), qvrx_rs::uint64(0)};
  const ruvo::Bytes wire = util::to_bytes(record);
  // A four-byte length of 7, the host text, the port in two bytes and the timestamp in eight, with
  // numbers big-endian.
  EXPECT_EQ(wire, hex("00000007" "312e322e332e34" "20fc" "0000000000000000"));
  EXPECT_EQ(util::from_bytes<TimestampedPeerInfo>(wire), record);
}

}  // namespace
}  // namespace ruvo::types
