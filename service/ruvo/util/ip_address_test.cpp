/*
 * Checks IPAddress through its public interface: parsing, canonical text, integer and packed
 * forms, equality with hashing, and the private-range test. Most tests feed literals to
 * IPAddress::create and compare what the resulting value reports, while the last one goes through
 * from_packed and expects the same value as the text route. Tables of cases are looped over with
 * the input attached to each failure, so one bad row doesn't hide the rest. The tests share no
 * state and can run in any order.
 */
#include "ruvo/util/ip_address.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::util {
namespace {

// Takes ints so that the tests can list plain literals; each value is cut to its low eight bits,
// so callers keep to 0 through 255.
ruvo::Bytes bytes(std::initializer_list<int> values) {
  ruvo::Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(IPAddress, Ipv4Loopback) {
  const IPAddress ip = IPAddress::create("127.0.0.1");
  EXPECT_TRUE(ip.is_v4());
  EXPECT_FALSE(ip.is_v6());
  EXPECT_EQ(ip.version(), 4);
  // The first byte is the most significant: 127 * 2^24 + 1 = 2130706433.
  EXPECT_EQ(static_cast<std::uint64_t>(ip.to_integer()), 2130706433u);
  EXPECT_EQ(ip.packed(), bytes({0x7f, 0, 0, 1}));
  EXPECT_TRUE(ip.is_private());
  EXPECT_EQ(ip.to_string(), "127.0.0.1");
  EXPECT_EQ(ip.repr(), "IPv4Address('127.0.0.1')");
}

TEST(IPAddress, Ipv6LoopbackAndIntegerForm) {
  const IPAddress ip = IPAddress::create("::1");
  EXPECT_TRUE(ip.is_v6());
  ruvo::Bytes expected(15, 0);
  expected.push_back(1);
  EXPECT_EQ(ip.packed(), expected);
  EXPECT_EQ(ip.to_string(), "::1");
  EXPECT_EQ(ip.to_integer(), static_cast<unsigned __int128>(1));
  const IPAddress top = IPAddress::create("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  // Complementing a 128-bit zero sets all 128 bits, the largest value an IPv6 address can have.
  EXPECT_EQ(top.to_integer(), ~static_cast<unsigned __int128>(0));
}

TEST(IPAddress, CanonicalTextAndEquality) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first longest run wins
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},                      // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"10.1.2.3", "10.1.2.3"},
  };
  for (const Case& c : cases) EXPECT_EQ(IPAddress::create(c.input).to_string(), c.text) << c.input;

  const IPAddress a = IPAddress::create("2001:DB8:0:0:0:0:0:1");
  const IPAddress b = IPAddress::create("2001:db8::1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<IPAddress>{}(a), std::hash<IPAddress>{}(b));
  // Three values go in, but the first two are equal and hash alike, so the set keeps two. An
  // address with its own hash per spelling could be stored twice.
  std::unordered_set<IPAddress> set{a, b, IPAddress::create("1.2.3.4")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(IPAddress, MappedFormIsAnotherValue) {
  const IPAddress mapped = IPAddress::create("::ffff:1.2.3.4");
  EXPECT_TRUE(mapped.is_v6());
  const ruvo::Bytes packed = mapped.packed();
  ASSERT_EQ(packed.size(), 16u);
  // The last six bytes are the ffff marker followed by the four IPv4 bytes; the ten before them
  // are not compared.
  EXPECT_EQ(ruvo::Bytes(packed.end() - 6, packed.end()), bytes({0xff, 0xff, 1, 2, 3, 4}));
  EXPECT_FALSE(mapped == IPAddress::create("1.2.3.4"));
}

TEST(IPAddress, RejectsNonLiterals) {
  for (const char* text : {"localhost", "", "1.2.3.4.5", "1.2.3", "256.1.1.1", "01.2.3.4", "1::2::3",
                           "[::1]", "fe80::1%eth0", " 1.2.3.4", "12345::"}) {
    try {
      IPAddress::create(text);
      // ADD_FAILURE records the failure without throwing, so the handler below doesn't swallow it
      // and the loop goes on to the next text.
      ADD_FAILURE() << "accepted " << text;
    } catch (const ruvo::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' does not appear to be an IPv4 or IPv6 address");
    }
  }
  EXPECT_THROW(IPAddress::create(std::string("1.2.3.4\0", 8)), ruvo::ValueError);
}

TEST(IPAddress, PrivateRanges) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const Case cases[] = {
      {"10.0.0.1", true},        {"172.16.5.4", true},     {"172.32.0.1", false},
      {"192.168.1.1", true},     {"169.254.0.1", true},    {"0.1.2.3", true},
      {"192.0.2.7", true},       {"198.18.0.1", true},     {"203.0.113.7", true},
      {"240.0.0.1", true},       {"255.255.255.255", true}, {"192.0.0.9", false},
      {"8.8.8.8", false},        {"100.64.0.1", false},    {"1.1.1.1", false},
      {"::1", true},             {"::", true},             {"fe80::1", true},
      {"fd00::1", true},         {"2001:db8::1", true},    {"2606:4700::1111", false},
      {"2001:4:112::1", false},  {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IPAddress::create(c.address).is_private(), c.is_private) << c.address;
}

TEST(IPAddress, FromPacked) {
  EXPECT_EQ(IPAddress::from_packed(bytes({1, 2, 3, 4})), IPAddress::create("1.2.3.4"));
  // Three bytes match neither the 4-byte IPv4 nor the 16-byte IPv6 length.
  EXPECT_THROW(IPAddress::from_packed(bytes({1, 2, 3})), ruvo::ValueError);
}

}  // namespace
}  // namespace ruvo::util
