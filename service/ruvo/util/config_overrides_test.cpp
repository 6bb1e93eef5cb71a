/*
 * Checks the tree operations on small YAML documents written inline, mostly as tables of cases run
 * by one loop. Trees are compared by passing both sides through dump_config_yaml, and where a
 * function must leave its argument alone, the text taken before the call is compared with the text
 * after it. The command-line tests load a real file from a directory made for them, while the
 * tests of usage errors and of the start method capture standard error or the log and check the
 * messages.
 */
#include "ruvo/util/config_overrides.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/config.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The numbers of the peer protocol's node types.
const auto kFullNode = static_cast<protocols::NodeType>(1);
// peer_info_key has no stem for this number, which makes it the type for the KeyError cases.
const auto kHarvester = static_cast<protocols::NodeType>(2);
const auto kFarmer = static_cast<protocols::NodeType>(3);

// The tree in its written form, for comparisons.
std::string text(const YAML::Node& node) { return dump_config_yaml(node); }

// Returns a sequence of pairs rather than a map, so that ElementsAre checks the order as well.
// Flow style keeps a list on one line, and each entry needs a new emitter because an emitter
// accumulates its output.
std::vector<std::pair<std::string, std::string>> flat_entries(const YAML::Node& flat) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& entry : flat) {
    YAML::Emitter out;
    out << YAML::Flow << entry.second;
    entries.emplace_back(entry.first.Scalar(), out.c_str());
  }
  return entries;
}

TEST(FlattenTest, DottedKeysInDepthFirstOrder) {
  EXPECT_THAT(flat_entries(flatten_properties(YAML::Load("{a: {b: 1, c: {d: 2}}, e: [1, 2]}"))),
              ElementsAre(Pair("a.b", "1"), Pair("a.c.d", "2"), Pair("e", "[1, 2]")));
  // The recursion into the empty mapping returns no entries, so not even the key a remains.
  EXPECT_EQ(flatten_properties(YAML::Load("{a: {}}")).size(), 0u);
}

TEST(UnflattenTest, Cases) {
  struct Case {
    const char* flat;
    const char* tree;  // nullptr: a type error
  };
  // The second and third rows hold the same two keys in opposite order, and only the order decides
  // between replacement and error. The rows with a..b and a. show that an empty part between or
  // after dots is a key of its own.
  const Case cases[] = {
      {"{a.b: 1, a.c: 2}", "{a: {b: 1, c: 2}}"},
      {"{a.b: 1, a: 3}", "{a: 3}"},
      {"{a: 3, a.b: 1}", nullptr},
      {"{a.b.c: 1, a.b.d: 2, x: 4}", "{a: {b: {c: 1, d: 2}}, x: 4}"},
      {"{a..b: 1}", "{a: {'': {b: 1}}}"},
      {"{'a.': 1}", "{a: {'': 1}}"},
      {"{a: [1], a.b: 1}", nullptr},
  };
  for (const auto& c : cases) {
    const YAML::Node flat = YAML::Load(c.flat);
    const std::string before = text(flat);
    if (c.tree == nullptr) {
      EXPECT_THROW(unflatten_properties(flat), ruvo::TypeError) << c.flat;
    } else {
      EXPECT_EQ(text(unflatten_properties(flat)), text(YAML::Load(c.tree))) << c.flat;
    }
    // Checked after the throwing rows too, since an error halfway through must not leave a change
    // in the argument.
    EXPECT_EQ(text(flat), before) << "argument changed: " << c.flat;
  }
}

// Flattening produces no dotted key for the empty section, so unflattening has nothing to rebuild
// it from. The list comes back whole because it travels as a single leaf.
TEST(UnflattenTest, RoundTripDropsOnlyEmptySections) {
  const YAML::Node tree = YAML::Load("{a: {b: 1, c: {d: true}, empty: {}}, e: [1]}");
  EXPECT_EQ(text(unflatten_properties(flatten_properties(tree))), text(YAML::Load("{a: {b: 1, c: {d: true}}, e: [1]}")));
}

TEST(AddPropertyTest, BuildsMappingsOnTheWayAndKeepsEntries) {
  YAML::Node d(YAML::NodeType::Map);
  add_property(d, "x.y.z", YAML::Node(7));
  // The second call finds x already there and must add w beside y instead of starting a new
  // mapping.
  add_property(d, "x.w", YAML::Node(8));
  EXPECT_EQ(text(d), text(YAML::Load("{x: {y: {z: 7}, w: 8}}")));
  YAML::Node scalar_head = YAML::Load("{a: 1}");
  EXPECT_THROW(add_property(scalar_head, "a.b", YAML::Node(2)), ruvo::TypeError);
  // Null is a defined value, so it is not treated like a missing head that may be filled with a
  // mapping.
  YAML::Node null_head = YAML::Load("{a: null}");
  EXPECT_THROW(add_property(null_head, "a.b", YAML::Node(2)), ruvo::TypeError);
}

TEST(OverrideConfigTest, ChangesOnlyTheCopy) {
  const YAML::Node config = YAML::Load("{a: {b: 1, c: 2}, d: [1]}");
  const std::string before = text(config);
  // One override replaces an existing leaf and leaves its neighbour c alone; the other needs a new
  // mapping n on the way.
  const YAML::Node overridden = override_config(config, YAML::Load("{a.b: 5, n.m: x}"));
  EXPECT_EQ(text(overridden), text(YAML::Load("{a: {b: 5, c: 2}, d: [1], n: {m: x}}")));
  EXPECT_EQ(text(config), before);

  // Without overrides the result must still be a deep copy. The writes below go into a nested
  // mapping and a list, where a shared node would let the change show up in `config`.
  YAML::Node copy = override_config(config, std::nullopt);
  EXPECT_EQ(text(copy), before);
  copy["a"]["c"] = 9;
  copy["d"].push_back(2);
  EXPECT_EQ(text(config), before);
}

TEST(TraverseDictTest, Cases) {
  struct Case {
    const char* tree;
    const char* path;
    // Each row sets exactly one of the three expectations. The handler for the outcome that occurs
    // asserts that its own field is set, so a value or an error of the wrong kind fails with the
    // tree and the path.
    const char* found;      // the value's text, or nullptr
    const char* key_error;  // expected missing-key text, or nullptr
    const char* type_error;
  };
  // The first three rows hold 0, false and an empty text, which must be found and not taken for
  // missing. The type error rows show the path left at the failing step: for a:b:c the first call
  // consumes a, finds a list, and the message names b:c.
  const Case cases[] = {
      {"{a: {b: 0}}", "a:b", "0", nullptr, nullptr},
      {"{a: {b: false}}", "a:b", "false", nullptr, nullptr},
      {"{a: {b: ''}}", "a:b", "", nullptr, nullptr},
      {"{root: {child: {a: x}}}", "root:child:a", "x", nullptr, nullptr},
      {"{a: 1}", "a", "1", nullptr, nullptr},
      {"{a: {b: null}}", "a:b", nullptr, "value not found for key: b", nullptr},
      {"{a: {}}", "a:b", nullptr, "value not found for key: b", nullptr},
      {"{a: 5}", "a:b", nullptr, nullptr, "unable to traverse into non-dict value with key path: b"},
      {"{a: [1, 2]}", "a:b:c", nullptr, nullptr, "unable to traverse into non-dict value with key path: b:c"},
      {"[1]", "a:b", nullptr, nullptr, "unable to traverse into non-dict value with key path: a:b"},
  };
  for (const auto& c : cases) {
    const YAML::Node tree = YAML::Load(c.tree);
    try {
      const YAML::Node value = traverse_dict(tree, c.path);
      // An ASSERT rather than an EXPECT, because going on would compare against a null pointer.
      ASSERT_NE(c.found, nullptr) << c.tree << " " << c.path;
      EXPECT_EQ(value.Scalar(), c.found);
    } catch (const ruvo::KeyError& error) {
      ASSERT_NE(c.key_error, nullptr) << c.tree << " " << c.path;
      EXPECT_STREQ(error.what(), c.key_error);
    } catch (const ruvo::TypeError& error) {
      ASSERT_NE(c.type_error, nullptr) << c.tree << " " << c.path;
      EXPECT_STREQ(error.what(), c.type_error);
    }
  }
}

TEST(Str2boolTest, Words) {
  for (const char* yes : {"YES", "t", "y", "True", "1"}) EXPECT_TRUE(str2bool(std::string_view(yes))) << yes;
  for (const char* no : {"False", "0", "n", "NO", "f"}) EXPECT_FALSE(str2bool(std::string_view(no))) << no;
  // "off" is not in the word list, and the words with a blank before or after show that nothing is
  // trimmed.
  for (const char* bad : {"off", "2", " yes", "yes ", ""}) {
    try {
      str2bool(std::string_view(bad));
      // Reached only when no exception was thrown, so an accepted bad word cannot pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const ArgumentTypeError& error) {
      EXPECT_STREQ(error.what(), "Boolean value expected.");
    }
  }
  EXPECT_TRUE(str2bool(YAML::Load("true")));
  // The quotes make this a text, so it is decided by the word list rather than as a boolean.
  EXPECT_FALSE(str2bool(YAML::Load("'no'")));  // a text
  // Refused by its kind, although the text "1" is accepted above.
  EXPECT_THROW(str2bool(YAML::Load("1")), ruvo::TypeError);  // an integer from the file
}

class LoadConfigCliTest : public ::testing::Test {
 protected:
  // Writes one leaf of each scalar kind under x, and a list beside it, so that every conversion of
  // load_config_cli has a target and the refusal of lists can be tested.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "config.yaml") << "x: {y: true, n: 3, r: 0.5, s: text, z: null}\nl: [1]\n";
  }
  // The vector is held by value, so the strings that the span refers to live until the call
  // returns.
  YAML::Node run(std::vector<std::string> args) {
    return load_config_cli(dir_.path(), "config.yaml", args, OnMissingConfig::raise);
  }
  quorvex::test::TempDir dir_;
};

TEST_F(LoadConfigCliTest, OptionsOverrideLoadedLeaves) {
  // The kind of the loaded leaf decides, not the look of the argument: 2 given for r is stored as
  // the real 2.0, and 123 given for s stays a text. The option for n uses the form with an equals
  // sign, the others take the next argument.
  const YAML::Node config = run({"--x.y", "no", "--x.n=42", "--x.r", "2", "--x.s", "123"});
  EXPECT_EQ(scalar_kind(config["x"]["y"]), ScalarKind::boolean);
  EXPECT_FALSE(str2bool(config["x"]["y"]));
  EXPECT_EQ(config["x"]["n"].as<int>(), 42);
  EXPECT_EQ(scalar_kind(config["x"]["r"]), ScalarKind::real);
  EXPECT_EQ(config["x"]["r"].as<double>(), 2.0);
  EXPECT_EQ(scalar_kind(config["x"]["s"]), ScalarKind::text);
  EXPECT_EQ(config["x"]["s"].as<std::string>(), "123");
  EXPECT_TRUE(config["x"]["z"].IsNull());  // not named: kept, also when null
  EXPECT_EQ(config["l"][0].as<int>(), 1);
}

TEST_F(LoadConfigCliTest, UsageErrorsEndTheProcessWithStatusTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {"--x.y"},            // the option needs a value
      {"--x.y", "maybe"},   // not a yes/no word
      {"--x.n", "1.5"},     // not an integer
      {"--x.z", "1"},       // a null leaf takes no value
      {"--l", "2"},         // lists cannot be set
      {"--nope", "1"},      // not an option
      {"positional"},
  };
  for (const auto& args : bad) {
    ::testing::internal::CaptureStderr();
    try {
      run(args);
      ADD_FAILURE() << args.front();
    } catch (const ruvo::SystemExit& request) {
      EXPECT_EQ(request.status(), 2);
    }
    // Fetching the text also ends the capture, which has to happen on each pass because GoogleTest
    // allows only one capture of standard error at a time.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("error: "));
  }
}

// A logger that keeps its messages.
class Recorder : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The payload is only a view into the message, so the text is copied before the call returns.
    lines.emplace_back(message.level, std::string(message.payload.data(), message.payload.size()));
  }
  void flush_() override {}
};

TEST(StartMethodTest, Cases) {
  struct Case {
    std::string config;
    // Rows that give no method can still differ in the chosen name, which shows only in the log,
    // so both are checked.
    std::optional<std::string> method;
    std::string chosen;
    const char* warning;
  };
  // "linux_default" or "windows_default".
  const std::string own_default(platform_default_start_method);
  // The names in the order of start_methods, as the warning lists them.
  const std::string all = "default, " + own_default + ", fork, forkserver, spawn";
  const Case cases[] = {
      {"{}", std::nullopt, "default", nullptr},
      {"{multiprocessing_start_method: null}", std::nullopt, "default", nullptr},
      {"{multiprocessing_start_method: spawn}", "spawn", "spawn", nullptr},
      {"{multiprocessing_start_method: " + own_default + "}", std::nullopt, own_default, nullptr},
      {"{multiprocessing_start_method: thread}", std::nullopt, "default", "'thread'"},
      {"{multiprocessing_start_method: 5}", std::nullopt, "default", "5"},
      {"{multiprocessing_start_method: [fork]}", std::nullopt, "default", "['fork']"},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    auto log = std::make_shared<spdlog::logger>("start-method-test", recorder);
    log->set_level(spdlog::level::debug);
    EXPECT_EQ(process_config_start_method(YAML::Load(c.config), log), c.method) << c.config;
    // The complete log is compared, so a warning where none is expected fails, and so does one
    // that comes after the info line.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> expected;
    if (c.warning != nullptr) {
      expected.emplace_back(spdlog::level::warn,
                            std::string("Configured start method ") + c.warning + " not available in: " + all);
    }
    expected.emplace_back(spdlog::level::info, std::string("Selected multiprocessing start method: ") + c.chosen);
    EXPECT_EQ(recorder->lines, expected) << c.config;
  }
}

TEST(AddressPrefixTest, FollowsTheSelectedNetwork) {
  // Two networks are configured, so the prefix must be picked by the selected name and not by
  // position.
  const YAML::Node config =
      YAML::Load("{selected_network: testnet, network_overrides: {config: {mainnet: {address_prefix: qvx}, "
                 "testnet: {address_prefix: tqvx}}}}");
  EXPECT_EQ(selected_network_address_prefix(config), "tqvx");
  // Here the selected network has no entry of its own; in the next check the selection itself is
  // missing.
  EXPECT_THROW(selected_network_address_prefix(YAML::Load("{selected_network: other, network_overrides: {config: {}}}")),
               ruvo::KeyError);
  EXPECT_THROW(selected_network_address_prefix(YAML::Load("{network_overrides: {}}")), ruvo::KeyError);
}

TEST(PeerInfoTest, UnresolvedPeerInfos) {
  // Address a:1 stands in both the singular and the list form, so three configured entries must
  // give two addresses.
  const YAML::Node section = YAML::Load(
      "{full_node_peer: {host: a, port: 1}, full_node_peers: [{host: a, port: 1}, {host: b, port: 2}],"
      " farmer_peer: {host: h, port: 8447}}");
  const std::string before = text(section);
  EXPECT_EQ(get_unresolved_peer_infos(section, kFullNode),
            (std::set<PeerAddress>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(get_unresolved_peer_infos(section, kFarmer), (std::set<PeerAddress>{{"h", 8447}}));
  EXPECT_EQ(text(section), before);  // the section stays as it was
  EXPECT_TRUE(get_unresolved_peer_infos(YAML::Load("{x: 1}"), kFarmer).empty());
  EXPECT_TRUE(get_unresolved_peer_infos(YAML::Load("{farmer_peer: null}"), kFarmer).empty());

  EXPECT_THROW(get_unresolved_peer_infos(section, kHarvester), ruvo::KeyError);
  // A null list is an error, whereas the null singular form above counts as absent.
  EXPECT_THROW(get_unresolved_peer_infos(YAML::Load("{farmer_peers: null}"), kFarmer), ruvo::TypeError);
  EXPECT_THROW(get_unresolved_peer_infos(YAML::Load("{farmer_peer: {host: h}}"), kFarmer), ruvo::KeyError);
  try {
    // 70000 parses as a 64-bit number and fails only at the uint16 step, whose message is checked
    // below.
    get_unresolved_peer_infos(YAML::Load("{farmer_peer: {host: h, port: 70000}}"), kFarmer);
    ADD_FAILURE() << "port out of range accepted";
  } catch (const ruvo::ValueError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("does not fit into uint16"));
  }
}

TEST(PeerInfoTest, SetPeerInfo) {
  struct Case {
    const char* section;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    const char* expected;
  };
  // With both forms present only the singular one changes. With a list alone only its first entry
  // changes, and the port that was not given stays 1. An empty list or a section without either
  // form is left as it was, since set_peer_info adds no entry.
  const Case cases[] = {
      {"{farmer_peer: {host: a, port: 1}, farmer_peers: [{host: b, port: 2}]}", "c", 3,
       "{farmer_peer: {host: c, port: 3}, farmer_peers: [{host: b, port: 2}]}"},
      {"{farmer_peers: [{host: a, port: 1}, {host: b, port: 2}]}", "c", std::nullopt,
       "{farmer_peers: [{host: c, port: 1}, {host: b, port: 2}]}"},
      {"{farmer_peers: []}", "c", 3, "{farmer_peers: []}"},
      {"{other: 1}", "c", 3, "{other: 1}"},
      {"{farmer_peer: {host: a, port: 1}}", std::nullopt, 9, "{farmer_peer: {host: a, port: 9}}"},
  };
  for (const auto& c : cases) {
    // Loaded anew for each row because set_peer_info changes the section in place.
    YAML::Node section = YAML::Load(c.section);
    set_peer_info(section, kFarmer, c.host, c.port);
    EXPECT_EQ(text(section), text(YAML::Load(c.expected))) << c.section;
  }
  YAML::Node section = YAML::Load("{full_node_peer: {host: a, port: 1}}");
  EXPECT_THROW(set_peer_info(section, kHarvester, "x"), ruvo::KeyError);
}

}  // namespace
}  // namespace ruvo::util
