/*
 * Pins the YAML helpers down through round trips: small documents are loaded with yaml-cpp,
 * classified, copied or dumped, and the dump is loaded again and compared with what went in.
 * Expected kinds and one exact dump are spelled out, while the parameterised suite puts each
 * awkward text through the writer as a key and as a value. Texts that cannot survive the trip must
 * raise ruvo::ValueError instead. Each test builds its own trees, so no state passes between them
 * and their order is free.
 */
#include "ruvo/util/config_yaml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::util {
namespace {

// Each document is a one-entry mapping, so the scalar passes through the real parser and keeps its
// quoting or tag, which decide the kind as much as the characters do.
TEST(ScalarKindTest, PlainScalarsResolveByYaml11Rules) {
  struct Case {
    const char* document;  // the value of key v
    ScalarKind kind;
  };
  // Near misses sit beside the matches: 017 is octal but 019 has a digit octal lacks, so it is
  // text; 1:30 is a base-60 integer; 1.0e+3 is real while 1e3, with no point and no exponent sign,
  // is text. Quotes or !!str make a text of what would otherwise be a number or boolean.
  const Case cases[] = {
      {"v: ~", ScalarKind::null},        {"v: null", ScalarKind::null},     {"v:", ScalarKind::null},
      {"v: yes", ScalarKind::boolean},   {"v: Off", ScalarKind::boolean},   {"v: TRUE", ScalarKind::boolean},
      {"v: y", ScalarKind::text},        {"v: 0", ScalarKind::integer},     {"v: -12", ScalarKind::integer},
      {"v: 1_000", ScalarKind::integer}, {"v: 0x1F", ScalarKind::integer},  {"v: 0b101", ScalarKind::integer},
      {"v: 017", ScalarKind::integer},   {"v: 1:30", ScalarKind::integer},  {"v: 019", ScalarKind::text},
      {"v: 1.5", ScalarKind::real},      {"v: 1.", ScalarKind::real},       {"v: .5", ScalarKind::real},
      {"v: -.inf", ScalarKind::real},    {"v: .NaN", ScalarKind::real},     {"v: 1.0e+3", ScalarKind::real},
      {"v: 1e3", ScalarKind::text},      {"v: -.5", ScalarKind::text},      {"v: '1.5'", ScalarKind::text},
      {"v: \"yes\"", ScalarKind::text},  {"v: !!str 12", ScalarKind::text}, {"v: 1.2.3", ScalarKind::text},
      {"v: mainnet", ScalarKind::text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_kind(YAML::Load(c.document)["v"]), c.kind) << c.document;
  }
  EXPECT_EQ(scalar_kind(config_text("123")), ScalarKind::text);
  // The root here is a list, which has no scalar kind, so the call must throw rather than answer
  // text.
  EXPECT_THROW(scalar_kind(YAML::Load("[1]")), std::invalid_argument);
}

TEST(CopyConfigTreeTest, SharedCollectionsStaySharedButPlacesAreSeparate) {
  const YAML::Node tree = YAML::Load("a: &x {b: 1}\nc: *x\nd: [1, 2]\n");
  YAML::Node copy = copy_config_tree(tree);
  // is() compares identity, not content: the anchor and its alias must be one mapping in the copy,
  // yet not the source's mapping.
  EXPECT_TRUE(copy["a"].is(copy["c"]));
  EXPECT_FALSE(copy["a"].is(tree["a"]));
  copy["a"]["b"] = 2;  // a change inside the shared mapping is seen through both places
  EXPECT_EQ(copy["c"]["b"].as<int>(), 2);
  copy["a"] = YAML::Node(5);  // a new value for one place leaves the other
  EXPECT_EQ(copy["c"]["b"].as<int>(), 2);
  // Appending to the copied list must leave the source at two items; together with the next check
  // this shows that no edit above reached the original tree.
  copy["d"].push_back(3);
  EXPECT_EQ(tree["d"].size(), 2u);
  EXPECT_EQ(tree["a"]["b"].as<int>(), 1);
  // The list is its own second item, so a copy that merely followed children would never finish.
  EXPECT_THROW(copy_config_tree(YAML::Load("a: &x [1, *x]")), ruvo::ValueError);
}

// The input uses flow style and unsorted keys on purpose, so the expected text shows block style,
// sorting and quoting all at once. Quotes remain only where needed: 'null' and 'yes' would change
// kind and '' would read as null, while a stays plain.
TEST(DumpConfigYamlTest, WritesWhatReadsBackTheSame) {
  const YAML::Node tree = YAML::Load(
      "z: [a, 'yes', '', {k: 1}]\n"
      "y: {b: 2, a: 'null'}\n"
      "x: \"caf\\u00e9\"\n"
      "w: [[1, 2], []]\n");
  const std::string text = dump_config_yaml(tree);
  EXPECT_EQ(text,
            "w:\n"
            "  -\n"
            "    - 1\n"
            "    - 2\n"
            "  - []\n"
            "x: \"caf\\xe9\"\n"
            "y:\n"
            "  a: 'null'\n"
            "  b: 2\n"
            "z:\n"
            "  - a\n"
            "  - 'yes'\n"
            "  - ''\n"
            "  - k: 1\n");
  const YAML::Node again = YAML::Load(text);
  EXPECT_EQ(again["x"].as<std::string>(), "caf\xc3\xa9");
  EXPECT_EQ(scalar_kind(again["y"]["a"]), ScalarKind::text);
  EXPECT_EQ(scalar_kind(again["z"][1]), ScalarKind::text);
  // Dumping the reloaded tree must give the same bytes, so saving a file repeatedly does not make
  // it drift.
  EXPECT_EQ(dump_config_yaml(again), text);
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// One case of the parameterised tests. The name becomes part of the test's name, so it must be
// unique and hold just letters, digits and underscores.
struct SavedText {
  const char* name;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the text.
void PrintTo(const SavedText& saved, std::ostream* out) { *out << saved.name; }

class DumpConfigYamlFaithful : public ::testing::TestWithParam<SavedText> {};

// Whatever is saved reads back equal, as a key and as a value.
TEST_P(DumpConfigYamlFaithful, ReadsBackEqualAsKeyAndValue) {
  const std::string& text = GetParam().text;
  YAML::Node tree(YAML::NodeType::Map);
  // The value is marked as text, so "yes" must come back as a text and not as a boolean; the key
  // goes in as an ordinary string.
  tree[text] = config_text(text);
  // A second entry reveals a text that spills over: if the first one were written badly, this
  // entry would be lost, merged or misread, and the size check below would notice.
  tree["other"] = 1;
  const YAML::Node again = YAML::Load(dump_config_yaml(tree));
  ASSERT_TRUE(again.IsMap());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[text].as<std::string>(), text);
  EXPECT_TRUE(is_text(again[text]));
  EXPECT_EQ(again["other"].as<int>(), 1);
}

// A whole file that is one text: a document marker of its own must not
// become the document's start or end.
TEST(DumpConfigYaml, ATextThatIsADocumentMarkerStaysText) {
  for (const char* text : {"---", "...", "--- a", "...\tb"}) {
    // The scalar is the root, so it starts at column 0 of the first line, where an unquoted --- or
    // ... would count as a marker.
    const YAML::Node again = YAML::Load(dump_config_yaml(config_text(text)));
    ASSERT_TRUE(again.IsScalar()) << text;
    EXPECT_EQ(again.Scalar(), text);
  }
}

// The long cases count characters as written, not as held: 103 emoji at ten characters per \U
// escape give 1030, and 257 letters at four per \x escape give 1028, both just over the 1024 limit
// for simple keys. The control character case passes its length explicitly because the text holds
// a NUL, which would otherwise end it.
INSTANTIATE_TEST_SUITE_P(
    Texts, DumpConfigYamlFaithful,
    ::testing::Values(SavedText{"emoji_past_the_simple_key_limit", repeated("\xF0\x9F\x98\x80", 103)},
                      SavedText{"escapes_just_past_the_limit", repeated("\xC3\xA9", 257)},
                      SavedText{"long_plain_key", std::string(1500, 'k')},
                      SavedText{"control_characters", std::string("a\x01\tb\r\nc\0d", 10)},
                      SavedText{"lone_carriage_return", "harvester:\r"},
                      SavedText{"document_start", "---"},
                      SavedText{"document_start_and_text", "--- x"},
                      SavedText{"document_end", "..."},
                      SavedText{"carriage_return_inside", "a\rb"},
                      SavedText{"line_and_paragraph_separators", "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9"},
                      SavedText{"byte_order_mark", "\xEF\xBB\xBFkey"},
                      SavedText{"last_code_point", "\xF4\x8F\xBF\xBD"},
                      SavedText{"reads_like_a_boolean", "yes"},
                      SavedText{"yaml_indicators", "- ? : # & * ! | > ' \" % @ `"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text the writer would change (to U+FFFD) is refused, as a key or a value,
// so that no entry is altered or merged with another.
TEST(DumpConfigYamlTest, RefusesTextItCannotCarryUnchanged) {
  // The first five are not well-formed UTF-8; the last four are well-formed but encode
  // non-characters, so a check of the encoding alone would let them through.
  const SavedText cases[] = {
      {"invalid_byte", "x\xFF"},
      {"truncated_sequence", "x\xE2\x82"},
      {"overlong_nul", "\xC0\x80"},
      {"surrogate", "\xED\xA0\x80"},
      {"beyond_unicode", "\xF4\x90\x80\x80"},
      {"u_fffe", "\xEF\xBF\xBE"},
      {"u_ffff", "a\xEF\xBF\xBF"},
      {"u_fdd0", "\xEF\xB7\x90"},
      {"u_1fffe", "\xF0\x9F\xBF\xBE"},
  };
  for (const auto& c : cases) {
    YAML::Node as_value(YAML::NodeType::Map);
    as_value["k"] = c.text;
    EXPECT_THROW(dump_config_yaml(as_value), ruvo::ValueError) << c.name;
    YAML::Node as_key(YAML::NodeType::Map);
    as_key[c.text] = 1;
    as_key["\xEF\xBF\xBD"] = 2;  // what a replacement would have merged it with
    EXPECT_THROW(dump_config_yaml(as_key), ruvo::ValueError) << c.name;
  }
  // The bad text lies in a list inside two mappings, which shows that the check reaches below the
  // top level. The message is examined too, since it has to name the reason.
  YAML::Node nested(YAML::NodeType::Map);
  nested["a"]["b"].push_back("\xFF");
  try {
    dump_config_yaml(nested);
    FAIL() << "no error";
  } catch (const ruvo::ValueError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("not valid UTF-8"));
  }
}

}  // namespace
}  // namespace ruvo::util
