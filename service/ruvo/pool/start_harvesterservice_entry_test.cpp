// The entry's pieces that need no process: argument parsing, the harvester's
// fixed settings and constants, and the peer-API registry.

#include "ruvo/pool/start_harvesterservice_entry.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/pool/apis_harvester.hpp"
#include "ruvo/pool/harvester_api.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::pool {
namespace {

// 65536 is among the good values because the parser knows only the 64-bit range; the limit of a
// port number is not its concern.
TEST(ParseDecimal, AcceptsWhatAnIntegerLiteralMayBe) {
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"8444", 8444}, {"65535", 65535}, {"65536", 65536}, {"-1", -1}, {" 30 ", 30}, {"+10", 10}, {"0", 0}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_decimal(text), value) << text;
  // These cover the three ways to fail: "" and "-" leave no digits, the middle ones meet a
  // character that is no digit, and the long run of nines overflows.
  for (const std::string bad : {"", "x", "12a", "1 2", "0x10", "-", "99999999999999999999"}) {
    try {
      parse_decimal(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const ruvo::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "invalid literal for int() with base 10: '" + bad + "'");
    }
  }
}

TEST(DecodeUsername, Base64OfUtf8) {
  EXPECT_EQ(decode_username("YWxpY2U="), "alice");
  // Two bytes from three characters: 48, 58 and 16 give 0xC3 and 0xA4, one letter in UTF-8.
  EXPECT_EQ(decode_username("w6Q="), "\xC3\xA4");
  EXPECT_EQ(decode_username("bWVtYmVy"), "member");
  EXPECT_EQ(decode_username("YWxp\nY2U="), "alice");  // characters outside the alphabet are skipped
  EXPECT_EQ(decode_username(""), "");
  EXPECT_THROW(decode_username("YWxpY2U"), ruvo::ValueError);  // padding missing
  // Five data characters leave a remainder of 1, which no padding could complete.
  EXPECT_THROW(decode_username("YWxpY"), ruvo::ValueError);
  // The Base64 itself is well formed, so the error must come from the UTF-8 check and has a
  // different type.
  EXPECT_THROW(decode_username("/w=="), ruvo::DecodeError);  // 0xFF is no UTF-8
}

TEST(ReadTokenLine, FirstLineWithoutItsLineBreak) {
  std::istringstream unix_line("secret-token\nsecond line\n");
  EXPECT_EQ(read_token_line(unix_line), "secret-token");
  std::istringstream windows_line("secret-token\r\n");
  EXPECT_EQ(read_token_line(windows_line), "secret-token");
  // Input that ends without a line break still counts as a line, unlike the empty stream below.
  std::istringstream no_break("only");
  EXPECT_EQ(read_token_line(no_break), "only");
  std::istringstream empty("");
  EXPECT_THROW(read_token_line(empty), ruvo::ValueError);
}

TEST(HarvesterServiceSettings, FixedNodeConfigAndConstants) {
  const auto config = harvester_node_config();
  EXPECT_EQ(config.size(), 3u);
  EXPECT_EQ(config["num_threads"], 30);
  EXPECT_EQ(config["parallel_read"], true);
  EXPECT_EQ(config["plots_refresh_parameter"]["interval_seconds"], 120);
  EXPECT_EQ(config["plots_refresh_parameter"]["retry_invalid_seconds"], 1200);
  EXPECT_EQ(config["plots_refresh_parameter"]["batch_size"], 300);
  EXPECT_EQ(config["plots_refresh_parameter"]["batch_sleep_milliseconds"], 1);

  const auto& defaults = consensus::DEFAULT_CONSTANTS();
  auto changed = harvester_constants(defaults);
  EXPECT_EQ(changed.GENESIS_CHALLENGE.hex(), MAINNET_GENESIS_CHALLENGE);
  // Guards the comparison below: if the defaults already held this challenge, equal bytes would
  // not show that the override took effect.
  EXPECT_NE(defaults.GENESIS_CHALLENGE, changed.GENESIS_CHALLENGE);
  // Nothing else differs, the signature data included.
  changed.GENESIS_CHALLENGE = defaults.GENESIS_CHALLENGE;
  // Comparing the serialized form covers the whole set of streamed fields at once, so no list of
  // fields has to be kept here.
  EXPECT_EQ(util::to_bytes(changed), util::to_bytes(defaults));
}

TEST(ApiProtocolRegistry, HoldsTheHarvesterOnly) {
  const auto& registry = ApiProtocolRegistry();
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.begin()->first, protocols::NodeType::HARVESTER);
  // Compares addresses, so the registry must point at the very object `class_metadata` returns; an
  // equal copy would fail.
  EXPECT_EQ(registry.begin()->second, &HarvesterAPI::class_metadata());
}

}  // namespace
}  // namespace ruvo::pool
