/*
 * Exercises the peer list against a clock that the tests move by hand, so that no result depends
 * on real time. The fixture's factory ties the list's wall clock to the fixture's own time field,
 * and moving that field ages the stored entries at once. A parameterized suite covers what an add
 * accepts; the plain tests cover duplicates, removal, limits and sampling, sharing of entries, and
 * eviction.
 */
#include "ruvo/server/introducer_peers.hpp"

#include <set>

#include <gtest/gtest.h>

namespace ruvo::server {
namespace {

using types::PeerInfo;

class IntroducerPeersTest : public ::testing::Test {
 protected:
  IntroducerPeers make(std::size_t max_entries = 50000) {
    IntroducerPeers::Options options;
    // Captures the fixture rather than the time, so a later change to now_ reaches a list built
    // earlier.
    options.wall_clock = [this] { return now_; };
    options.seed = 7;
    options.max_entries = max_entries;
    return IntroducerPeers(options);
  }
  // The fraction shows the rounding: a first add at this time must store 1700000000.
  double now_ = 1.7e9 + 0.75;
};

struct AddCase {
  const char* name;
  std::optional<PeerInfo> peer;
  bool added;
};
// Named in test output by the case name, not as bytes.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class IntroducerAddTest : public IntroducerPeersTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(IntroducerAddTest, AddsOnlyPeersWithAPort) {
  auto peers = make();
  EXPECT_EQ(peers.add(GetParam().peer), GetParam().added);
  EXPECT_EQ(peers.size(), GetParam().added ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Add, IntroducerAddTest,
                         ::testing::Values(AddCase{"absent", std::nullopt, false},
                                           AddCase{"port_zero", PeerInfo("1.2.3.4", 0), false},
                                           AddCase{"ipv4", PeerInfo("1.2.3.4", 8444), true},
                                           AddCase{"ipv6", PeerInfo("2001:db8::1", 8444), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntroducerPeersTest, TheSamePeerTwiceKeepsItsFirstTime) {
  auto peers = make();
  EXPECT_TRUE(peers.add(PeerInfo("1.2.3.4", 8444)));
  now_ += 100;
  EXPECT_TRUE(peers.add(PeerInfo("1.2.3.4", 8444)));
  EXPECT_TRUE(peers.add(PeerInfo("1.2.3.4", 8445)));
  const auto listed = peers.get_peers();
  ASSERT_EQ(listed.size(), 2u);
  // The map has no defined order, so the entry is found by its port and not by its index.
  for (const auto& entry : listed) {
    if (entry->port.value() == 8444) {
      EXPECT_EQ(entry->time_added, 1700000000u);
    }
  }
  // The IPv4-mapped form is the same host.
  EXPECT_TRUE(peers.add(PeerInfo("::ffff:1.2.3.4", 8444)));
  EXPECT_EQ(peers.size(), 2u);
}

TEST_F(IntroducerPeersTest, RemoveMatchesHostAndPortOnly) {
  auto peers = make();
  peers.add(PeerInfo("1.2.3.4", 8444));
  // The other four fields differ from the stored entry's, and the removal must match all the same.
  VettedPeer other{"1.2.3.4", qvrx_rs::uint16(8444), 5, 6, 7, 8};
  EXPECT_FALSE(peers.remove(std::nullopt));
  EXPECT_FALSE(peers.remove(VettedPeer{"1.2.3.4", qvrx_rs::uint16(0)}));
  EXPECT_FALSE(peers.remove(VettedPeer{"1.2.3.5", qvrx_rs::uint16(8444)}));
  EXPECT_TRUE(peers.remove(other));
  EXPECT_FALSE(peers.remove(other));
  EXPECT_EQ(peers.size(), 0u);
}

TEST_F(IntroducerPeersTest, GetPeersLimitsSamplesAndFiltersByAge) {
  auto peers = make();
  // With nothing listed the draw count is 0, and the shuffle must not touch the empty vector.
  EXPECT_TRUE(peers.get_peers(3, true).empty());
  for (int i = 0; i < 5; ++i) peers.add(PeerInfo("10.0.0." + std::to_string(i + 1), 8444));
  EXPECT_EQ(peers.get_peers(3).size(), 3u);
  EXPECT_EQ(peers.get_peers(10).size(), 5u);
  const auto sample = peers.get_peers(3, true);
  std::set<std::string> hosts;
  for (const auto& entry : sample) hosts.insert(entry->host);
  EXPECT_EQ(hosts.size(), 3u);

  // The five entries are now 61.75 seconds old by the list's reckoning, past the threshold of 60;
  // the one added next is 0.75.
  now_ += 61;
  peers.add(PeerInfo("10.0.1.1", 8444));
  const auto recent = peers.get_peers(0, false, 60);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]->host, "10.0.1.1");
}

TEST_F(IntroducerPeersTest, ReturnedEntriesAreTheStoredOnes) {
  auto peers = make();
  peers.add(PeerInfo("1.2.3.4", 8444));
  peers.get_peers()[0]->vetted = 3;
  EXPECT_EQ(peers.get_peers()[0]->vetted, 3);
}

TEST_F(IntroducerPeersTest, TheListStaysBounded) {
  auto peers = make(3);
  for (int i = 0; i < 5; ++i) {
    peers.add(PeerInfo("10.0.0." + std::to_string(i + 1), 8444));
    now_ += 1;
  }
  EXPECT_EQ(peers.size(), 3u);
  std::set<std::string> hosts;
  for (const auto& entry : peers.get_peers()) hosts.insert(entry->host);
  EXPECT_EQ(hosts, (std::set<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.5"}));
  // Entries past the default age go at the next add.
  now_ += IntroducerPeers::kDefaultRecentThreshold;
  // The youngest survivor is 10000000.75 seconds old here, over the limit of 9999999, so all three
  // go and the new entry stands alone.
  peers.add(PeerInfo("10.0.1.1", 8444));
  EXPECT_EQ(peers.size(), 1u);
}

}  // namespace
}  // namespace ruvo::server
