/*
 * Exercises IPNetwork from text to membership: accepted forms, the strict and lenient treatment of
 * host bits, and the error text for malformed input. Each test builds its own networks and shares
 * nothing with the others.
 */
#include "ruvo/util/ip_network.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::util {
namespace {

TEST(IPNetwork, ParsesAndContains) {
  const IPNetwork net = IPNetwork::create("10.0.0.0/8");
  EXPECT_EQ(net.prefixlen(), 8);
  EXPECT_EQ(net.to_string(), "10.0.0.0/8");
  EXPECT_TRUE(net.contains(IPAddress::create("10.255.1.2")));
  EXPECT_FALSE(net.contains(IPAddress::create("11.0.0.1")));
  EXPECT_FALSE(net.contains(IPAddress::create("::ffff:10.0.0.1")));  // other family

  const IPNetwork v6 = IPNetwork::create("2001:db8::/33");
  // The 33rd bit is the top bit of the third group: 0 in 7fff, as in the network, and 1 in 8000.
  EXPECT_TRUE(v6.contains(IPAddress::create("2001:db8:7fff::1")));
  EXPECT_FALSE(v6.contains(IPAddress::create("2001:db8:8000::1")));

  const IPNetwork single = IPNetwork::create("1.2.3.4");
  EXPECT_EQ(single.prefixlen(), 32);
  // A prefix of 0 compares no bits, so every IPv4 address matches.
  EXPECT_TRUE(IPNetwork::create("0.0.0.0/0").contains(IPAddress::create("9.9.9.9")));
}

TEST(IPNetwork, StrictRejectsHostBits) {
  try {
    IPNetwork::create("10.0.0.1/8");
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), "10.0.0.1/8 has host bits set");
  }
  EXPECT_EQ(IPNetwork::create("10.0.0.1/8", false).to_string(), "10.0.0.0/8");
}

TEST(IPNetwork, RejectsMalformedTexts) {
  for (const char* text : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8/8",
                           "example.com/8", "10.0.0.0/ 8"}) {
    try {
      IPNetwork::create(text);
      ADD_FAILURE() << text;
    } catch (const ruvo::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' does not appear to be an IPv4 or IPv6 network");
    }
  }
}

}  // namespace
}  // namespace ruvo::util
