/*
 * Pins down the exact text produced by the JSON writer and the exactness of the parser. The tests
 * compare whole strings, so separators, key order and escapes all count. Values enter either as
 * nlohmann trees through dumps or as C++ values through dict_to_json_str, and the last test sends
 * text through parse_json and back.
 */
#include "ruvo/util/json_util.hpp"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::util::json_util_test {

using qvrx_rs::bytes32;
using qvrx_rs::uint32;

// The fields are declared in reverse alphabetical order, so sorted output differs visibly from
// declaration order.
struct Reply {
  uint32 zeta;
  bytes32 alpha;
};
RUVO_STREAMABLE(Reply, zeta, alpha)

TEST(JsonText, SortsKeysAndUsesTheSpacedSeparators) {
  nlohmann::ordered_json j;
  j["b"] = 1;
  j["a"] = {{"z", nullptr}, {"y", {true, false, 1.5, 50.0}}};
  EXPECT_EQ(dumps(j), R"({"a": {"y": [true, false, 1.5, 50.0], "z": null}, "b": 1})");
  // With sorting off, ordered_json yields its keys in insertion order, in the nested object as
  // well.
  EXPECT_EQ(dumps(j, DumpOptions{false, true}), R"({"b": 1, "a": {"z": null, "y": [true, false, 1.5, 50.0]}})");
}

TEST(JsonText, IsPureAscii) {
  // Covers two-byte and four-byte UTF-8, quotes, a backslash, short escapes and two control
  // characters; the four-byte character comes out as a surrogate pair.
  const nlohmann::json j = "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ \n\t\x01\x7F";
  EXPECT_EQ(dumps(j), R"("caf\u00e9 \ud83d\ude00 \"q\" \\ \n\t\u0001\u007f")");
  EXPECT_EQ(dumps(nlohmann::json(std::numeric_limits<double>::infinity())), "Infinity");
}

TEST(JsonText, RecordsAndByteStringsGoThroughTheHook) {
  const bytes32 hash(ruvo::Bytes(32, 0x0f));
  std::map<std::string, bytes32> with_hash{{"h", hash}};
  EXPECT_EQ(dict_to_json_str(with_hash), R"({"h": "0x)" + hash.hex() + "\"}");
  // A record given directly: its JSON form with the keys sorted.
  EXPECT_EQ(dict_to_json_str(Reply{uint32(7), hash}), R"({"alpha": "0x)" + hash.hex() + R"(", "zeta": 7})");
  // Sized integers are numbers the writer writes itself.
  std::vector<uint32> numbers{uint32(1), uint32::MAXIMUM};
  EXPECT_EQ(dict_to_json_str(numbers), "[1, 4294967295]");
  EXPECT_EQ(dict_to_json_str(ruvo::Bytes{1, 2}), R"("0x0102")");
  const JsonResponse response = obj_to_response(Reply{uint32(1), bytes32::zeros});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_EQ(response.body, dict_to_json_str(Reply{uint32(1), bytes32::zeros}));
}

TEST(JsonText, ParsingKeepsBigIntegersExact) {
  // The integers sit at the 64-bit limits: u64 is 2^64 - 1, the largest that fits, big is 2^128,
  // and neg is one below -2^63.
  const std::string text = R"({"small": -5, "u64": 18446744073709551615, "big": 340282366920938463463374607431768211456,)"
                           R"( "neg": -9223372036854775809, "real": 2.5})";
  const nlohmann::ordered_json j = parse_json(text);
  EXPECT_TRUE(j["u64"].is_number_unsigned());
  EXPECT_TRUE(is_json_big_integer(j["big"]));
  EXPECT_EQ(json_integer_value(j["big"]), mpz_class(1) << 128);
  EXPECT_EQ(json_integer_value(j["neg"]), mpz_class("-9223372036854775809"));
  EXPECT_EQ(j["real"].get<double>(), 2.5);
  // The source text already uses the writer's separators, so with sorting off the round trip must
  // reproduce it exactly.
  EXPECT_EQ(dumps(j, DumpOptions{false, true}), text);
  EXPECT_THROW(parse_json("{\"a\": }"), ruvo::ValueError);
}

}  // namespace ruvo::util::json_util_test
