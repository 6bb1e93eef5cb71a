/*
 * Exercises the RLVM record codec with small records: exact hex, refused input, omitted defaults,
 * renamed keys, translation layers, and plain records that contain RLVM ones. The records sit in a
 * namespace of their own, so the marker function made by the macro has to be found through
 * argument-dependent lookup. Tests of the layer share one that turns A into B by adding 100, which
 * makes a translated value easy to tell from an untranslated one.
 */
#include "ruvo/wallet/util/rlvm_streamable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ruvo/types/blockchain_format/program.hpp"

namespace rlvm_streamable_test {

struct One {
  ruvo::Bytes a;
};
RUVO_RLVM_STREAMABLE(One, a)

struct WithDefaults {
  qvrx_rs::uint64 n{0};
  std::string s;
};
// With defaults declared, a field equal to its default is left out of the RLVM form and filled in
// again on reading.
RUVO_RLVM_STREAMABLE(WithDefaults, n, s)
RUVO_STREAMABLE_DEFAULTS(WithDefaults, n, s)

struct Renamed {
  ruvo::Bytes fingerprint;
  qvrx_rs::uint64 amount{0};
};
RUVO_RLVM_STREAMABLE(Renamed, fingerprint, amount)
ZEDA_KEYS(Renamed, {"fingerprint", "f"})

// A plain record holding rlvm-streamable ones.
struct Holder {
  One one;
  std::vector<One> ones;
  ruvo::Bytes raw;
  std::optional<One> maybe;
};
// Declared without the RLVM mark, so its JSON stays a map in which only the One values turn into
// hex text.
RUVO_STREAMABLE(Holder, one, ones, raw, maybe)

struct A {
  qvrx_rs::uint64 x{0};
};
RUVO_RLVM_STREAMABLE(A, x)

struct B {
  qvrx_rs::uint64 y{0};
};
RUVO_RLVM_STREAMABLE(B, y)

struct DerivedA : A {
  qvrx_rs::uint64 z{0};
};
// The plain derived macro is enough: the marker takes a const A*, and a pointer to DerivedA
// converts to that.
RUVO_STREAMABLE_DERIVED(DerivedA, (A), z)

B a_to_b(const A& a) { return B{qvrx_rs::uint64(a.x.value() + 100)}; }
// Has to undo a_to_b exactly, or a value would not survive the trip out and back.
A b_to_a(const B& b) { return A{qvrx_rs::uint64(b.y.value() - 100)}; }
// This pair ignores its input; it gives B a mapping whose output, One{0x0B}, is easy to recognise.
One b_to_one(const B&) { return One{{0x0B}}; }
B one_to_b(const One&) { return B{}; }

}  // namespace rlvm_streamable_test

namespace ruvo::wallet::util {
namespace {

using namespace rlvm_streamable_test;
using qvrx_rs::uint64;
using ruvo::util::JsonValue;

std::string hex(const vedi_di::Program& p) { return hex_of(p.bytes()); }

// The layer is static because callers pass its address on; it has to outlive those calls.
const TranslationLayer& a_to_b_layer() {
  static const TranslationLayer layer{{make_translation_mapping(&a_to_b, &b_to_a)}};
  return layer;
}

TEST(RlvmStreamable, MarkedRecordsAndTests) {
  static_assert(is_rlvm_streamable_type<One>);
  static_assert(is_rlvm_streamable_type<DerivedA>);  // the mark is inherited
  static_assert(!is_rlvm_streamable_type<Holder>);
  static_assert(!is_rlvm_streamable_type<ruvo::Bytes>);
  EXPECT_TRUE(is_rlvm_streamable(One{}));
  EXPECT_FALSE(is_rlvm_streamable(Holder{}));
  static_assert(is_compound_type<std::optional<One>> && is_compound_type<std::vector<One>> &&
                is_compound_type<std::tuple<One>> && !is_compound_type<One> && !is_compound_type<ruvo::Bytes>);
}

TEST(RlvmStreamable, OneBytesFieldInEveryForm) {
  const One one{{0x01, 0x02}};
  // Read as ff for the list cell, ff for the pair, 61 for the key "a", 82 0102 for the two-byte
  // value and 80 for the closing nil.
  EXPECT_EQ(hex_of(byte_serialize_rlvm_streamable(one)), "ffff6182010280");
  EXPECT_EQ(json_serialize_with_rlvm_streamable(one), JsonValue("ffff6182010280"));
  EXPECT_EQ(json_deserialize_with_rlvm_streamable<One>(nlohmann::json("ffff6182010280")), one);
  // Upper-case digits and spaces between byte pairs are accepted on reading, though writing gives
  // lower case without spaces.
  EXPECT_EQ(json_deserialize_with_rlvm_streamable<One>(nlohmann::json("FF FF 61 82 01 02 80")), one);
  EXPECT_EQ(byte_deserialize_rlvm_streamable<One>(byte_serialize_rlvm_streamable(one)), one);
  // The binary form of the record stays its own.
  EXPECT_EQ(hex_of(ruvo::util::to_bytes(one)), "000000020102");
}

TEST(RlvmStreamable, ProgramOfEitherProgramType) {
  const One one{{0x01, 0x02}};
  const auto ruvo_program = ruvo::types::blockchain_format::Program::fromhex("ffff6182010280");
  // Both program types offer node(), which is what the reader's constraint asks for.
  EXPECT_EQ(program_deserialize_rlvm_streamable<One>(ruvo_program), one);
  EXPECT_EQ(program_deserialize_rlvm_streamable<One>(vedi_di::Program::fromhex("ffff6182010280")), one);
}

struct RefusedText {
  const char* name;
  const char* text;
  const char* message;
};
void PrintTo(const RefusedText& c, std::ostream* os) { *os << c.name; }

class RefusesText : public ::testing::TestWithParam<RefusedText> {};

TEST_P(RefusesText, WithItsMessage) {
  try {
    (void)json_deserialize_with_rlvm_streamable<One>(nlohmann::json(GetParam().text));
    // Reached only when the read did not throw; without it, accepted input would pass the test.
    FAIL() << "read succeeded";
  } catch (const ruvo::ValueError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// The rows follow the stages of a read. The first two fail in the hex decoder, where position 13
// is the end of the 13-digit text. The next two fail while the tree is read: one has an extra 00,
// the other lacks its closing nil. The last two are whole trees of the wrong content: a list
// holding the bare atom "a" instead of a pair, and an empty list although the field a has no
// default.
const RefusedText kRefusedTexts[] = {
    {"HexPrefix", "0xffff6182010280", "non-hexadecimal number found in fromhex() arg at position 1"},
    {"OddDigits", "ffff618201028", "non-hexadecimal number found in fromhex() arg at position 13"},
    {"BytesAfterTheTree", "ffff618201028000", "unexpected bytes after the program: 1"},
    {"CutShort", "ffff61820102", "bad encoding"},
    {"WrongShape", "ff6180", "expected pair"},
    {"MissingKey", "80", "missing required field for a with key a"},
};
INSTANTIATE_TEST_SUITE_P(RlvmStreamable, RefusesText, ::testing::ValuesIn(kRefusedTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RlvmStreamable, FieldsAtTheirDefaultsGiveNil) {
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(WithDefaults{})), "80");
  // Only n differs from its default, so the list holds the single pair (n . 2), and s is absent.
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(WithDefaults{uint64(2), ""})), "ffff6e0280");
  EXPECT_EQ(byte_deserialize_rlvm_streamable<WithDefaults>(ruvo::Bytes{0x80}), WithDefaults{});
}

TEST(RlvmStreamable, AGivenKeyWins) {
  // The key 66 is "f" in place of the field's name, while amount, which has no given key, keeps
  // its own.
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(Renamed{{0x07}, uint64(1)})), "ffff6607ffff86616d6f756e740180");
}

TEST(RlvmStreamable, ALayerWithoutTheTypeChangesNothing) {
  const One one{{0x01, 0x02}};
  // The lookup finds no mapping for One and returns null, so the ordinary form is written.
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(one, &a_to_b_layer())), hex(program_serialize_rlvm_streamable(one)));
}

TEST(RlvmStreamable, ALayerTranslatesBothWays) {
  const vedi_di::Program p = program_serialize_rlvm_streamable(A{uint64(5)}, &a_to_b_layer());
  EXPECT_EQ(hex(p), "ffff7969" "80");  // B{105}: (y . 0x69)
  EXPECT_EQ(program_deserialize_rlvm_streamable<A>(p, &a_to_b_layer()), A{uint64(5)});
  // Without the layer the same program is not an A.
  EXPECT_THROW((void)program_deserialize_rlvm_streamable<A>(p), zeda::EncodingError);
}

TEST(RlvmStreamable, ADerivedTypeIsNotItsBase) {
  // Mappings are matched by exact type, so the one for A is passed over and z is not lost in a
  // translation to B.
  const DerivedA d{{uint64(5)}, uint64(1)};
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(d, &a_to_b_layer())), hex(program_serialize_rlvm_streamable(d)));
}

TEST(RlvmStreamable, TwoMappingsOfOneTypeAreMalformed) {
  // The two mappings of A stand apart, with another between them, so the lookup must search the
  // list to its end and not stop at the first match.
  const TranslationLayer layer{{make_translation_mapping(&a_to_b, &b_to_a), make_translation_mapping(&b_to_one, &one_to_b),
                                make_translation_mapping(&a_to_b, &b_to_a)}};
  try {
    (void)program_serialize_rlvm_streamable(A{}, &layer);
    FAIL() << "lookup succeeded";
  } catch (const ruvo::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Malformed TranslationLayer");
  }
  // The byte 80 is a whole tree, nil, so the read gets past parsing and fails at the lookup.
  EXPECT_THROW((void)byte_deserialize_rlvm_streamable<A>(ruvo::Bytes{0x80}, &layer), ruvo::RuntimeError);
  // B is mapped once, so the same layer still works for it: a fault in the mappings of A shows
  // only when A is looked up.
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(B{}, &layer)), "ffff610b80");
}

TEST(RlvmStreamable, JsonOfAPlainRecordHoldsHexTexts) {
  const Holder h{One{{0x01, 0x02}}, {One{{0x03}}, One{{}}}, {0xAB}, One{{0x04}}};
  const JsonValue j = json_serialize_with_rlvm_streamable(h);
  // The empty One is written as ffff618080, with nil as the value of "a", because the field has no
  // default to be left out at. raw is a plain byte field and keeps the "0x" prefix. Comparing the
  // dumped text also fixes the order of the fields.
  EXPECT_EQ(j.dump(), R"({"one":"ffff6182010280","ones":["ffff610380","ffff618080"],"raw":"0xab","maybe":"ffff610480"})");
  EXPECT_EQ(json_deserialize_with_rlvm_streamable<Holder>(j), h);
}

TEST(RlvmStreamable, JsonFieldsAsHexOrMapsThroughTheLayer) {
  const auto j = nlohmann::json::parse(R"({"x": 7})");
  // A map names the fields of A itself, so it is not translated, and 7 stays 7.
  EXPECT_EQ(json_deserialize_with_rlvm_streamable<A>(j, &a_to_b_layer()), A{uint64(7)});
  // A hex text is read through the layer: B{105} comes back as A{5}.
  EXPECT_EQ(json_deserialize_with_rlvm_streamable<A>(nlohmann::json("ffff796980"), &a_to_b_layer()), A{uint64(5)});
  // One list mixes hex text and a map, since the form is chosen for each record separately.
  const auto holder = nlohmann::json::parse(
      R"({"one": {"a": "0x0102"}, "ones": ["ffff610380", {"a": "0x"}], "raw": "0xab", "maybe": null})");
  const Holder h = json_deserialize_with_rlvm_streamable<Holder>(holder);
  EXPECT_EQ(h, (Holder{One{{0x01, 0x02}}, {One{{0x03}}, One{{}}}, {0xAB}, std::nullopt}));
}

// A layer used for one read leaves the ordinary reader of the type as it was.
TEST(RlvmStreamable, ALayerChangesOnlyTheReadItIsGivenTo) {
  const auto holder = nlohmann::json::parse(R"({"one": "ffff6182010280", "ones": [], "raw": "0x", "maybe": null})");
  (void)json_deserialize_with_rlvm_streamable<Holder>(holder, &a_to_b_layer());
  // The plain reader must still refuse hex text for a One, even after a read that accepted it.
  EXPECT_THROW((void)ruvo::util::from_json_dict<Holder>(holder), std::exception);
}

}  // namespace
}  // namespace ruvo::wallet::util
