/*
 * Checks host resolution and the address tests with literal texts, the loopback name and hand-made
 * look-up entries, so no outside name server is needed. run_resolve drives the coroutine to its
 * end on a private event loop; the other functions are called directly. Many cases come in pairs
 * that differ in one argument, such as the family preference or the testing flag, to pin down
 * which rule gave the answer.
 */
#include "ruvo/util/network.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::util {
namespace {

using Family = ResolvedEntry::Family;

IPAddress run_resolve(const std::string& host, bool prefer_ipv6) {
  boost::asio::io_context io;
  std::optional<IPAddress> out;
  // The closure has a name because the coroutine reaches its captures through it; a temporary
  // would be gone before io.run() resumes the body.
  auto body = [&]() -> boost::asio::awaitable<void> { out = co_await resolve(host, prefer_ipv6); };
  auto future = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  // Returns once the coroutine has finished and no work is left, so the future is ready
  // afterwards.
  io.run();
  // Rethrows what resolve threw, so out is read only after it has been filled.
  future.get();
  return *out;
}

TEST(Resolve, LiteralsNeedNoLookup) {
  for (bool prefer_ipv6 : {false, true}) {
    EXPECT_EQ(run_resolve("10.1.2.3", prefer_ipv6), IPAddress::create("10.1.2.3"));
    const IPAddress v6 = run_resolve("::1", prefer_ipv6);
    EXPECT_TRUE(v6.is_v6());
    EXPECT_EQ(v6.to_string(), "::1");
  }
}

TEST(Resolve, LoopbackNamePrefersIpv4) {
  EXPECT_EQ(run_resolve("localhost", false), IPAddress::create("127.0.0.1"));
  // With IPv6 preferred the answer is ::1 where the host file lists it,
  // else still the IPv4 loopback (a name with one family resolves to it).
  const IPAddress preferred = run_resolve("localhost", true);
  EXPECT_TRUE(preferred == IPAddress::create("::1") || preferred == IPAddress::create("127.0.0.1"))
      << preferred.to_string();
}

TEST(Resolve, SelectionFollowsFamilyPreference) {
  // The last entry has a valid address text on purpose: the text is parsed before the family is
  // looked at, and a bad one would throw instead of being dropped.
  const std::vector<ResolvedEntry> mixed = {
      {Family::v4, "192.0.2.1"}, {Family::v6, "2001:db8::b1"}, {Family::v4, "192.0.2.2"},
      {Family::other, "192.0.2.9"}};
  // Two IPv4 entries are present; the earlier one must win.
  EXPECT_EQ(select_resolved_address("pool", mixed, false), IPAddress::create("192.0.2.1"));
  EXPECT_EQ(select_resolved_address("pool", mixed, true), IPAddress::create("2001:db8::b1"));

  const std::vector<ResolvedEntry> only_v6 = {{Family::v6, "2001:db8::b1"}, {Family::v6, "2001:db8::b2"}};
  EXPECT_EQ(select_resolved_address("pool", only_v6, false), IPAddress::create("2001:db8::b1"));
  const std::vector<ResolvedEntry> only_v4 = {{Family::v4, "192.0.2.1"}};
  EXPECT_EQ(select_resolved_address("pool", only_v4, true), IPAddress::create("192.0.2.1"));

  const std::vector<ResolvedEntry> nothing = {{Family::other, "192.0.2.9"}};
  try {
    // The host goes into the error text unchanged: its capitals stay, and its trailing blank plus
    // the message's own gives the two blanks expected below.
    select_resolved_address("Pool.Example ", nothing, false);
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "failed to resolve Pool.Example  into an IP address");
  }
  const std::vector<ResolvedEntry> bad = {{Family::v4, "not-an-address"}};
  EXPECT_THROW(select_resolved_address("pool", bad, false), ruvo::ValueError);
}

TEST(AddressChecks, Localhost) {
  for (const char* host : {"127.0.0.1", "localhost", "::1", "0:0:0:0:0:0:0:1"}) EXPECT_TRUE(is_localhost(host)) << host;
  // These are loopback in another case, another address, or another spelling of a listed one. The
  // comparison is by whole text, so none of them counts.
  for (const char* host : {"LOCALHOST", "127.0.0.2", "::ffff:127.0.0.1", "[::1]", "", "0::1"})
    EXPECT_FALSE(is_localhost(host)) << host;
}

TEST(AddressChecks, CanonicalHost) {
  EXPECT_EQ(canonical_host("::ffff:203.0.113.7"), "203.0.113.7");
  // The same mapped address in hex groups: cb00:7107 is the bytes 203, 0, 113 and 7.
  EXPECT_EQ(canonical_host("::FFFF:cb00:7107"), "203.0.113.7");
  // Lower case and a shortened run of zeros are the canonical form, so different spellings of one
  // address share one key.
  EXPECT_EQ(canonical_host("2001:DB8::0:1"), "2001:db8::1");
  EXPECT_EQ(canonical_host("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(canonical_host("pool.example"), "pool.example");
}

TEST(AddressChecks, InNetwork) {
  const std::vector<IPNetwork> v6_only = {IPNetwork::create("::/0")};
  const std::vector<IPNetwork> mixed = {IPNetwork::create("2001:db8::/32"), IPNetwork::create("10.0.0.0/8")};
  EXPECT_FALSE(is_in_network("pool.example", mixed));
  EXPECT_FALSE(is_in_network("10.1.1.1", {}));
  // ::/0 holds every IPv6 address but no IPv4 one.
  EXPECT_FALSE(is_in_network("10.1.1.1", v6_only));
  EXPECT_TRUE(is_in_network("10.1.1.1", mixed));
  EXPECT_TRUE(is_in_network("2001:db8::5", mixed));
}

TEST(AddressChecks, TrustedCidr) {
  const std::vector<std::string> list = {"10.0.0.0/8", "not a network"};
  EXPECT_TRUE(is_trusted_cidr("10.1.2.3", list));
  EXPECT_THROW(is_trusted_cidr("11.0.0.1", list), ruvo::ValueError);
  EXPECT_FALSE(is_trusted_cidr("pool.example", list));
  EXPECT_THROW(is_trusted_cidr("10.1.2.3", {"10.0.0.1/8"}), ruvo::ValueError);  // host bits set
}

TEST(AddressChecks, TrustedPeer) {
  qvrx_rs::bytes32 node_id;
  // 62 zeros and "ab" make the 64 hex digits of 32 bytes; the letters at the end matter for the
  // upper-case check below.
  node_id = qvrx_rs::bytes32::from_hexstr(std::string(62, '0') + "ab");
  const std::unordered_set<std::string> none;
  EXPECT_TRUE(is_trusted_peer("127.0.0.1", node_id, none, {}, false));
  EXPECT_FALSE(is_trusted_peer("127.0.0.1", node_id, none, {}, true));
  const std::unordered_set<std::string> with_id = {node_id.hex()};
  // With testing set the id still counts; the flag affects the local host rule.
  EXPECT_TRUE(is_trusted_peer("198.51.100.1", node_id, with_id, {}, true));
  std::string upper = node_id.hex();
  // Changes digits 62 and 63 from "ab" to "AB". The set is searched by exact text, so an
  // upper-case key does not match the node id.
  upper.replace(62, 2, "AB");
  EXPECT_FALSE(is_trusted_peer("198.51.100.1", node_id, {upper}, {}, true));
  EXPECT_TRUE(is_trusted_peer("198.51.100.1", node_id, none, {"198.51.100.0/24"}, true));
}

TEST(AddressChecks, SelectPort) {
  const std::vector<ListeningAddress> both = {{"::", 8444}, {"0.0.0.0", 8445}};
  // The IPv6 address comes first in the list, so 8445 shows that the family decides before the
  // position does.
  EXPECT_EQ(select_port(false, both), 8445);
  EXPECT_EQ(select_port(true, both), 8444);
  const std::vector<ListeningAddress> v4_only = {{"0.0.0.0", 8445}};
  // No address has the preferred family, so the first one's port is taken.
  EXPECT_EQ(select_port(true, v4_only), 8445);
  EXPECT_THROW(select_port(false, {}), ruvo::ValueError);
  const std::vector<ListeningAddress> bad = {{"any", 1}};
  EXPECT_THROW(select_port(false, bad), ruvo::ValueError);
}

}  // namespace
}  // namespace ruvo::util
