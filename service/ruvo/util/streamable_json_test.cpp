/*
 * Exercises the JSON form of records in both directions. Typed records go through to_json_dict or
 * recurse_jsonify into a value tree, and trees or parsed text come back through from_json_dict,
 * with results compared by field, by binary form or by exact error text. Small record types each
 * isolate one kind of field, while a larger one combines many kinds and is filled with boundary
 * values by a shared builder. The tests keep no state between them, so they can run in any order.
 * The message texts are compared literally, so rewording an error breaks them.
 */
#include "ruvo/util/streamable.hpp"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/json_util.hpp"

namespace ruvo::util::streamable_json_test {

using nlohmann::json;
using qvrx_rs::bytes32;
using qvrx_rs::int512;
using qvrx_rs::uint128;
using qvrx_rs::uint16;
using qvrx_rs::uint32;
using qvrx_rs::uint64;
using qvrx_rs::uint8;

struct Item {
  uint8 small;
  std::string name;
};
RUVO_STREAMABLE(Item, small, name)

enum class Mode : std::uint8_t { fast = 1, safe = 2 };
// Reading matches the number against the enumerators, so 1 gives fast, 2 gives safe, and 0 or 9 is
// refused. Writing uses the enumerator's name instead.
RUVO_STREAMABLE_ENUM(Mode, qvrx_rs::uint8, fast, safe)

struct Everything {
  bool flag = false;
  uint64 big;
  uint128 wider;
  int512 widest;
  bytes32 hash;
  ruvo::Bytes blob;
  std::optional<uint32> maybe;
  std::vector<Item> items;
  std::tuple<uint16, std::string> pair;
  // The initializer matters: a zero value has no enumerator, and recurse_jsonify throws
  // UnsupportedType for a value it cannot name.
  Mode mode = Mode::fast;
  std::string text;
};
RUVO_STREAMABLE(Everything, flag, big, wider, widest, hash, blob, maybe, items, pair, mode, text)

struct Settings {
  uint32 interval;
  uint32 batch_size;
  // Being optional does not make the key optional. A null value gives none, but an absent key
  // counts as missing because only enabled is declared with a default.
  std::optional<uint32> limit;
  bool enabled = true;
};
RUVO_STREAMABLE(Settings, interval, batch_size, limit, enabled)
RUVO_STREAMABLE_DEFAULTS(Settings, enabled)

struct HashOnly {
  bytes32 hash;
};
RUVO_STREAMABLE(HashOnly, hash)

struct BlobOnly {
  ruvo::Bytes blob;
};
RUVO_STREAMABLE(BlobOnly, blob)

struct Small {
  uint8 value;
};
RUVO_STREAMABLE(Small, value)

struct Pairs {
  // The tuple must match its element count exactly, while the list takes an array of any length,
  // so the two report different shape errors.
  std::tuple<uint8, uint8> pair;
  std::vector<uint8> list;
};
RUVO_STREAMABLE(Pairs, pair, list)

struct Coerced {
  // Both fields have declared defaults, so a test can supply one key and leave out the other.
  bool truth = false;
  std::string text;
};
RUVO_STREAMABLE(Coerced, truth, text)
RUVO_STREAMABLE_DEFAULTS(Coerced, truth, text)

struct Nest {
  // Puts Item at a nested position, where convert_json_item also accepts null and binary nodes.
  // The outermost record goes straight to streamable_from_dict, which insists on an object.
  std::vector<std::optional<Item>> items;
};
RUVO_STREAMABLE(Nest, items)

Everything sample() {
  Everything e;
  e.flag = true;
  // The largest uint64 still fits an ordinary number node. The next two values need more than 64
  // bits, so they take the big-integer node holding decimal text.
  e.big = uint64::MAXIMUM;
  e.wider = uint128::MAXIMUM;
  e.widest = int512::MINIMUM;
  e.hash = bytes32(ruvo::Bytes(32, 0xab));
  e.blob = {};
  // A present zero must stay distinct from none: the writer tests whether the optional holds a
  // value, so this becomes 0 and not null.
  e.maybe = uint32(0);
  e.items = {Item{uint8(1), "one"}, Item{uint8(2), "two"}};
  e.pair = {uint16(7), "seven"};
  e.mode = Mode::safe;
  // The last two bytes are one non-ASCII character in UTF-8, which makes the text round trip cover
  // more than plain ASCII.
  e.text = "caf\xC3\xA9";
  return e;
}

// The message of the error F throws, checked to be of kind E.
template <class E, class F>
std::string error_text(F&& f) {
  // The handler for E has to come first, since std::exception would also catch it. An error of
  // another kind returns a marked text, so the comparison fails and still shows what was thrown.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error: ") + e.what() + ">";
  }
  return "<no error>";
}

TEST(StreamableJson, WritesFieldsInDeclaredOrderWithExactNumbers) {
  const JsonValue j = to_json_dict(sample());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"flag", "big", "wider", "widest", "hash", "blob", "maybe", "items", "pair",
                                            "mode", "text"}));
  EXPECT_EQ(j["flag"], true) << "true stays true, not 1";
  EXPECT_TRUE(j["big"].is_number_unsigned());
  EXPECT_EQ(j["big"].get<std::uint64_t>(), 18446744073709551615ULL);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(j["hash"], "0x" + ab);
  EXPECT_EQ(j["blob"], "0x");
  EXPECT_EQ(j["maybe"], 0);
  // Plain dump() is enough here because an Item holds no integer beyond 64 bits; big-integer nodes
  // need the project's own writer.
  EXPECT_EQ(j["items"][1].dump(), R"({"small":2,"name":"two"})");
  EXPECT_EQ(j["pair"].dump(), R"([7,"seven"])");
  EXPECT_EQ(j["mode"], "safe") << "enums are written by name";

  // Big integers are JSON numbers in the text, never strings.
  const std::string text = dict_to_json_str(sample());
  EXPECT_NE(text.find("\"wider\": 340282366920938463463374607431768211455,"), std::string::npos) << text;
  // The lower bound is symmetric, -(2^512 - 1), not the -2^512 or -2^511 that a two's complement
  // type might suggest.
  const std::string min512 = "-" + mpz_class((mpz_class(1) << 512) - 1).get_str();
  EXPECT_EQ(min512.size(), 156u) << "155 digits and the sign";
  // The closing brace expects widest to be the last key of the text. That fits keys sorted by
  // name; in declared order hash would follow it.
  EXPECT_NE(text.find("\"widest\": " + min512 + "}"), std::string::npos) << text;
}

TEST(StreamableJson, RoundTripsThroughJsonText) {
  const Everything e = sample();
  EXPECT_EQ(from_json_dict<Item>(to_json_dict(e.items[1])), e.items[1]);
  JsonValue text_form = parse_json(dict_to_json_str(e));
  // An enum is written by name but read from its value: the name does not read back.
  EXPECT_THROW(from_json_dict<Everything>(text_form), ConversionError);
  // Replaces the written name "safe" with its number, the form the reader accepts; the rest of the
  // parsed tree stays as it was.
  text_form["mode"] = 2;
  const Everything back = from_json_dict<Everything>(text_form);
  EXPECT_EQ(back.wider, e.wider);
  EXPECT_EQ(back.widest, e.widest);
  EXPECT_EQ(back.mode, Mode::safe);
  // Comparing the binary forms covers the fields not checked one by one above.
  EXPECT_EQ(to_bytes(back), to_bytes(e));
  // Small values for the wide types arrive as ordinary number nodes, unlike the extremes in
  // sample(). The hash has an upper-case prefix and the blob none, so "0102" gives the bytes 1 and
  // 2.
  EXPECT_EQ(to_bytes(from_json_dict<Everything>(parse_json(R"({"flag": true, "big": 1, "wider": 2, "widest": -3,
      "hash": "0X)" + std::string(64, '0') + R"(", "blob": "0102", "maybe": null, "items": [], "pair": [1, "x"],
      "mode": 2, "text": ""})"))),
            to_bytes(Everything{true, uint64(1), uint128(2), int512(-3), bytes32::zeros, {1, 2}, std::nullopt, {},
                                {uint16(1), "x"}, Mode::safe, ""}));
  // Also from nlohmann::json (unordered objects).
  const json plain = {{"value", 5}};
  EXPECT_EQ(from_json_dict<Small>(plain).value, uint8(5));
}

TEST(StreamableJson, ByteFieldsReadHexText) {
  const std::string digits(64, 'c');
  for (const std::string& text : {"0x" + digits, digits, "0X" + digits}) {
    EXPECT_EQ(from_json_dict<HashOnly>(json{{"hash", text}}).hash, bytes32(ruvo::Bytes(32, 0xcc)));
  }
  try {
    // 62 digits decode cleanly to 31 bytes, and only the bytes32 construction then fails. That is
    // why the message shows a bytes value and "from type bytes" rather than the original text.
    from_json_dict<HashOnly>(json{{"hash", "0x" + std::string(62, 'c')}});
    ADD_FAILURE() << "31 bytes accepted";
  } catch (const ConversionError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to convert b'\\xcc", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" from type bytes to bytes32: ValueError: bad bytes32 initializer b'"),
              std::string::npos)
        << e.what();
    EXPECT_THROW(std::rethrow_exception(e.cause()), ruvo::ValueError);
  }
  // A value that is not text is refused before decoding starts, so the error is InvalidTypeError
  // and not a ConversionError with a cause.
  EXPECT_EQ(error_text<InvalidTypeError>([] { from_json_dict<HashOnly>(json{{"hash", 5}}); }),
            "Invalid type: Expected str, Actual: int");
  EXPECT_EQ(error_text<ConversionError>([] { from_json_dict<BlobOnly>(json{{"blob", "0xzz"}}); }),
            "Failed to convert '0xzz' from type str to bytes: ValueError: non-hexadecimal number found in fromhex() "
            "arg at position 0");
}

TEST(StreamableJson, ConversionAndShapeErrors) {
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* message;
  };
  // Fields convert in declared order and absent ones are reported only at the end. So {"mode": 9}
  // fails on the 9 although the fields before it are absent, and the nested 300 is reported rather
  // than the missing name. The null before it simply becomes an empty optional.
  const std::vector<Case> cases = {
      {"out of range", [] { from_json_dict<Small>(json{{"value", 256}}); },
       "Failed to convert 256 from type int to uint8: ValueError: Value 256 does not fit into uint8"},
      {"wrong kind for an integer", [] { from_json_dict<Small>(json{{"value", json::array()}}); },
       "Failed to convert [] from type list to uint8: TypeError: int() argument must be a string, a bytes-like "
       "object or a real number, not 'list'"},
      {"null for a sized integer", [] { from_json_dict<Small>(json{{"value", nullptr}}); },
       "Failed to convert None from type NoneType to uint8: TypeError: int() argument must be a string, a "
       "bytes-like object or a real number, not 'NoneType'"},
      {"tuple too long", [] { from_json_dict<Pairs>(json{{"pair", {1, 2, 3}}, {"list", json::array()}}); },
       "Invalid size: Expected 2, Actual: 3"},
      {"tuple not an array", [] { from_json_dict<Pairs>(json{{"pair", "x"}, {"list", json::array()}}); },
       "Invalid type: Expected tuple, Actual: str"},
      {"list not an array", [] { from_json_dict<Pairs>(json{{"pair", {1, 2}}, {"list", json::object()}}); },
       "Invalid type: Expected list, Actual: dict"},
      {"record not an object", [] { from_json_dict<Small>(json::array()); },
       "Invalid type: Expected dict, Actual: list"},
      {"enum value unknown", [] { from_json_dict<Everything>(parse_json(R"({"mode": 9})")); },
       "Failed to convert 9 from type int to Mode: ValueError: 9 is not a valid Mode"},
      {"nested record error surfaces", [] { from_json_dict<Nest>(json{{"items", {nullptr, {{"small", 300}}}}}); },
       "Failed to convert 300 from type int to uint8: ValueError: Value 300 does not fit into uint8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text<StreamableError>(c.run), c.message) << c.what;
  }
  // The table accepts any StreamableError, so the exact kinds are pinned here.
  EXPECT_THROW(from_json_dict<Small>(json{{"value", 256}}), ConversionError);
  EXPECT_THROW(from_json_dict<Pairs>(json{{"pair", {1, 2, 3}}, {"list", json::array()}}), InvalidSizeError);
}

TEST(StreamableJson, MissingFieldsAndDefaults) {
  // enabled is not counted, since its default is declared.
  EXPECT_EQ(error_text<ParameterMissingError>([] { from_json_dict<Settings>(json::object()); }),
            "3 fields missing for Settings: interval, batch_size, limit");
  EXPECT_EQ(error_text<ParameterMissingError>([] { from_json_dict<Settings>(json{{"interval", 1}, {"limit", 2}}); }),
            "1 field missing for Settings: batch_size");
  // A member that fails to convert is reported instead of the missing ones.
  EXPECT_THROW(from_json_dict<Settings>(json{{"interval", -1}}), ConversionError);
  const Settings s = from_json_dict<Settings>(json{{"interval", 1}, {"batch_size", 2}, {"limit", nullptr}, {"x", 1}});
  EXPECT_FALSE(s.limit.has_value()) << "present null gives none";
  EXPECT_TRUE(s.enabled) << "absent field with a default keeps it";
  const UInt32Range range = from_json_dict<UInt32Range>(json::object());
  EXPECT_EQ(range.stop, uint32::MAXIMUM);
  try {
    from_json_dict<VersionedBlob>(json{{"blob", "0x"}});
    ADD_FAILURE();
  } catch (const ParameterMissingError& e) {
    EXPECT_STREQ(e.what(), "1 field missing for VersionedBlob: version");
    EXPECT_THROW(std::rethrow_exception(e.cause()), ruvo::TypeError);
  }
  EXPECT_EQ(error_text<ParameterMissingError>([] { from_json_dict<VersionedBlob>(json::object()); }),
            "2 fields missing for VersionedBlob: version, blob");
}

TEST(StreamableJson, ByteStringForARecordIsItsBinaryForm) {
  // The bytes are the binary form of an Item: 05 is small, 00 00 00 01 the length of name, and 7a
  // its one character "z". The node has no subtype, so it is not taken for a big integer.
  const json wrapped = {{"items", json::array({json::binary({0x05, 0x00, 0x00, 0x00, 0x01, 0x7a})})}};
  const Nest nest = from_json_dict<Nest>(wrapped);
  ASSERT_EQ(nest.items.size(), 1u);
  EXPECT_EQ(nest.items[0], (Item{uint8(5), "z"}));
  const json extra = {{"items", json::array({json::binary({0x05, 0x00, 0x00, 0x00, 0x01, 0x7a, 0x00})})}};
  // The failure comes from from_bytes and passes through unwrapped, so it is not a
  // ConversionError.
  EXPECT_THROW(from_json_dict<Nest>(extra), ruvo::AssertionFailure) << "bytes left over";
}

TEST(StreamableJson, PrimitiveCoercions) {
  const Coerced from_values = from_json_dict<Coerced>(json{{"truth", ""}, {"text", 5}});
  EXPECT_FALSE(from_values.truth);
  EXPECT_EQ(from_values.text, "5");
  EXPECT_TRUE(from_json_dict<Coerced>(json{{"truth", {1}}}).truth);
  EXPECT_EQ(from_json_dict<Coerced>(json{{"text", true}}).text, "True");
  EXPECT_EQ(from_json_dict<Coerced>(json{{"text", nullptr}}).text, "None");
  // The fraction is dropped, not rounded: 255.9 gives 255, while rounding up to 256 would be out
  // of range for uint8.
  EXPECT_EQ(from_json_dict<Small>(json{{"value", 255.9}}).value, uint8(255));
  EXPECT_EQ(from_json_dict<Small>(json{{"value", "42"}}).value, uint8(42));
  EXPECT_EQ(from_json_dict<Small>(json{{"value", true}}).value, uint8(1));
}

// A step that writes bytes32 values its own way and everything else as usual.
struct ShortHex {
  // For a bytes32 this overload is preferred to the template below. It keeps four hex digits and
  // adds no prefix.
  JsonValue operator()(const bytes32& b) const { return JsonValue(b.hex().substr(0, 4)); }
  template <class T>
  JsonValue operator()(const T& v) const {
    // Passing *this keeps this step in use for deeper values; leaving it out would fall back to
    // DefaultJsonStep.
    return recurse_jsonify(v, *this);
  }
};

// A parser that builds every Item from a bare text.
struct ItemParser {
  // The type tag selects the overload by record type, so a parser needs one for each record type
  // found in the fields. Everything needs none, as the outermost record is still read field by
  // field.
  Item operator()(std::type_identity<Item>, const json& j) const { return Item{uint8(9), j.get<std::string>()}; }
};

TEST(StreamableJson, UnsupportedValuesAndHooks) {
  // A real number compiles but is refused when written, so the error appears at run time.
  EXPECT_EQ(error_text<UnsupportedType>([] { recurse_jsonify(1.5); }),
            "failed to jsonify 1.5 (type: <class 'float'>)");
  // A map of records is an object of their JSON forms.
  std::map<std::string, Item> items{{"b", Item{uint8(2), "two"}}, {"a", Item{uint8(1), "one"}}};
  EXPECT_EQ(recurse_jsonify(items).dump(), R"({"a":{"small":1,"name":"one"},"b":{"small":2,"name":"two"}})");

  // A step of its own writes bytes32 values differently, at any depth.
  Everything e = sample();
  const JsonValue j = recurse_jsonify(e, ShortHex{});
  EXPECT_EQ(j["hash"], "abab");
  EXPECT_EQ(j["items"][0]["name"], "one");

  // A replacement parser at every record position.
  const Everything parsed = from_json_dict<Everything>(
      json{{"flag", false}, {"mode", 1}, {"big", 1}, {"wider", 1}, {"widest", 1}, {"hash", std::string(64, '0')}, {"blob", ""}, {"maybe", nullptr},
           {"items", {"x", "y"}}, {"pair", {1, "p"}}, {"text", ""}},
      ItemParser{});
  // The 9 can only come from ItemParser. The usual reader would refuse "x" because a record needs
  // an object.
  EXPECT_EQ(parsed.items, (std::vector<Item>{Item{uint8(9), "x"}, Item{uint8(9), "y"}}));
}

}  // namespace ruvo::util::streamable_json_test
