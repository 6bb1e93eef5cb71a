#include "ruvo/util/config_yaml.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::util {
namespace {

TEST(ScalarKindTest, PlainScalarsResolveByYaml11Rules) {
  struct Case {
    const char* document;  // the value of key v
    ScalarKind kind;
  };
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
  EXPECT_THROW(scalar_kind(YAML::Load("[1]")), std::invalid_argument);
}

TEST(CopyConfigTreeTest, SharedCollectionsStaySharedButPlacesAreSeparate) {
  const YAML::Node tree = YAML::Load("a: &x {b: 1}\nc: *x\nd: [1, 2]\n");
  YAML::Node copy = copy_config_tree(tree);
  EXPECT_TRUE(copy["a"].is(copy["c"]));
  EXPECT_FALSE(copy["a"].is(tree["a"]));
  copy["a"]["b"] = 2;  // a change inside the shared mapping is seen through both places
  EXPECT_EQ(copy["c"]["b"].as<int>(), 2);
  copy["a"] = YAML::Node(5);  // a new value for one place leaves the other
  EXPECT_EQ(copy["c"]["b"].as<int>(), 2);
  copy["d"].push_back(3);
  EXPECT_EQ(tree["d"].size(), 2u);
  EXPECT_EQ(tree["a"]["b"].as<int>(), 1);
  EXPECT_THROW(copy_config_tree(YAML::Load("a: &x [1, *x]")), ruvo::ValueError);
}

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
  EXPECT_EQ(dump_config_yaml(again), text);
}

}  // namespace
}  // namespace ruvo::util
