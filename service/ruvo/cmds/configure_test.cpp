/*
 * Runs configure on a root folder that holds the packaged config.yaml and compares the exit
 * status, the printed lines and the saved file with what is expected. Two tables of rows cover
 * single options and the forms of a peer address; the tests after them mainly edit the file into a
 * shape the packaged one lacks, or call configure directly to see its result or exception.
 * Command-line runs go through run_configure, which captures both output streams and hands back
 * status and lines. Where nothing may be saved, the file's text is read before the run and
 * compared afterwards, so even a rewrite with equal settings but other formatting would fail.
 */
#include "ruvo/cmds/configure.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/error_kinds.hpp"
#include "ruvo/cmds/config_root_test_support.hpp"
#include "ruvo/cmds/driver/setup_driver.hpp"
#include "ruvo/util/config.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::cmds {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Ends the expected lines of each row below that changes the file, also when another option of the
// same run was refused and the status is 1. Rows that save nothing leave it out.
const std::string kRestart = "Restart any running ruvo services for changes to take effect";

using quorvex::test::lines_of;
using quorvex::test::read_file;

// A root folder with the packaged config.yaml.
class ConfigureRoot : public test::ConfigRootTest<> {
 protected:
  // Runs `configure` through the driver's command line; the printed lines.
  std::vector<std::string> run_configure(const std::vector<std::string>& options, int& code) {
    // The root option belongs to the top-level app, so it stands before the command name; what
    // follows "configure" is read as that command's own options.
    std::vector<std::string> args{"--root-path", root().string(), "configure"};
    args.insert(args.end(), options.begin(), options.end());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    code = run_setup_driver(args);
    // Fetching the text also ends the capture. GoogleTest allows one capture per stream at a time,
    // so a second run in the same test depends on both streams being released here.
    usage_ = ::testing::internal::GetCapturedStderr();
    return lines_of(::testing::internal::GetCapturedStdout());
  }

  // What the latest run wrote to standard error; each run overwrites it. Status checks append it
  // to their failure message, so that an unexpected usage error shows its reason.
  std::string usage_;
};

// One command line with its expected outcome. A code of 2 means a usage error; those rows leave
// the lines empty, because the test does not compare them.
struct ConfigureCase {
  std::string name;
  std::vector<std::string> options;
  int code;
  std::vector<std::string> lines;  // "{root}" stands for the root folder
  // Checks the saved file; none: the file is unchanged.
  std::function<void(const YAML::Node&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in its
// messages; a struct it has no printer for would come out as raw bytes.
void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.name; }

// ConfigureRoot is already a test fixture, so the row type is joined on through
// WithParamInterface; TestWithParam would bring in a second ::testing::Test base.
class ConfigureOption : public ConfigureRoot, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureOption, PrintsItsLinesAndSavesOnlyWhatChanged) {
  const ConfigureCase& c = GetParam();
  const std::string before = read_file(config_file());
  // No row expects -1, so a status that was not set by the run cannot pass for a right one.
  int code = -1;
  const auto lines = run_configure(c.options, code);
  EXPECT_EQ(code, c.code) << usage_;
  std::vector<std::string> expected;
  // Each line is copied because the row is const. With the root "/tmp/r", "Check
  // {root}/log/debug.log" becomes "Check /tmp/r/log/debug.log"; the 6 is the length of the
  // placeholder, and only its first occurrence in a line is replaced.
  for (std::string line : c.lines) {
    if (const auto at = line.find("{root}"); at != std::string::npos) line.replace(at, 6, root().string());
    expected.push_back(line);
  }
  // The parser words the output of a usage error, so the lines are left unchecked for status 2.
  // The file check below still applies to those rows.
  if (c.code != 2) {
    EXPECT_THAT(lines, ElementsAreArray(expected));
  }
  // A row with nullptr here holds an empty std::function, which tests as false; the file must then
  // be equal byte for byte to the text read before the run.
  if (c.check) {
    c.check(config());
  } else {
    EXPECT_EQ(read_file(config_file()), before);
  }
}

// The conversions throw when the key is missing or the value does not fit, so a setting that was
// not written fails the test instead of giving a default. A quoted "8447" converts to int just
// like a plain 8447, so the YAML style is not checked.
int as_int(const YAML::Node& node) { return node.as<int>(); }
std::string as_text(const YAML::Node& node) { return node.as<std::string>(); }

// Row names become part of the test names, so they must be unique and made of letters, digits and
// underscores. To add a row, give a check when the file should change and nullptr when it must
// not.
INSTANTIATE_TEST_SUITE_P(
    Options, ConfigureOption,
    ::testing::Values(
        ConfigureCase{"node_introducer",
                      {"--set-node-introducer", "10.0.0.5:8447"},
                      0,
                      {"Node introducer updated", kRestart},
                      [](const YAML::Node& c) {
                        EXPECT_EQ(as_text(c["full_node"]["introducer_peer"]["host"]), "10.0.0.5");
                        EXPECT_EQ(as_int(c["full_node"]["introducer_peer"]["port"]), 8447);
                        EXPECT_EQ(as_int(c["introducer"]["port"]), 8447);
                      }},
        ConfigureCase{"node_introducer_ipv6_host_without_brackets",
                      {"--set-node-introducer", "[::1]:8447"},
                      0,
                      {"Node introducer updated", kRestart},
                      [](const YAML::Node& c) {
                        // The last colon of "[::1]:8447" is the one before 8447, so the host part
                        // is "[::1]"; its brackets are dropped before it is stored.
                        EXPECT_EQ(as_text(c["full_node"]["introducer_peer"]["host"]), "::1");
                      }},
        ConfigureCase{"node_introducer_without_colon",
                      {"--set-node-introducer", "10.0.0.5"},
                      1,
                      {"Node introducer address must be in format [IP:Port]"},
                      nullptr},
        ConfigureCase{"node_introducer_with_empty_host",
                      {"--set-node-introducer", ":8447"},
                      1,
                      {"Node introducer address must be in format [IP:Port]"},
                      nullptr},
        ConfigureCase{"refused_introducer_changes_nothing_of_its_own",
                      {"--set-node-introducer", "10.0.0.5:x", "--set-peer-count", "40"},
                      1,
                      {"Node introducer address must be in format [IP:Port]", "Target peer count updated", kRestart},
                      [](const YAML::Node& c) {
                        EXPECT_EQ(as_text(c["full_node"]["introducer_peer"]["host"]), "introducer.quorvex.invalid");
                        EXPECT_EQ(as_int(c["full_node"]["introducer_peer"]["port"]), 8444);
                        EXPECT_EQ(as_int(c["full_node"]["target_peer_count"]), 40);
                      }},
        ConfigureCase{"farmer_peer",
                      {"--set-farmer-peer", "10.0.0.9:9000"},
                      0,
                      {"Farmer peer updated, make sure your harvester has the proper cert installed", kRestart},
                      [](const YAML::Node& c) {
                        // The new address goes into the first entry of the existing list; host and
                        // port are both replaced.
                        EXPECT_EQ(as_text(c["harvester"]["farmer_peers"][0]["host"]), "10.0.0.9");
                        EXPECT_EQ(as_int(c["harvester"]["farmer_peers"][0]["port"]), 9000);
                      }},
        ConfigureCase{"farmer_peer_with_bad_port",
                      {"--set-farmer-peer", "10.0.0.5:x"},
                      1,
                      {"Farmer address must be in format [IP:Port]"},
                      nullptr},
        ConfigureCase{"fullnode_port",
                      {"--set-fullnode-port", "9000"},
                      0,
                      {"Default full node port updated", kRestart},
                      [](const YAML::Node& c) {
                        // One port option reaches several sections: the node's own port, the
                        // introducer entries of node and wallet, the introducer section, and the
                        // first full node peer of farmer, timelord and wallet. A place left out
                        // would keep pointing at the old port.
                        EXPECT_EQ(as_int(c["full_node"]["port"]), 9000);
                        EXPECT_EQ(as_int(c["full_node"]["introducer_peer"]["port"]), 9000);
                        for (const char* section : {"farmer", "timelord", "wallet"})
                          EXPECT_EQ(as_int(c[section]["full_node_peers"][0]["port"]), 9000) << section;
                        EXPECT_EQ(as_int(c["wallet"]["introducer_peer"]["port"]), 9000);
                        EXPECT_EQ(as_int(c["introducer"]["port"]), 9000);
                      }},
        ConfigureCase{"bad_number_stops_before_any_change",
                      {"--set-fullnode-port", "abc", "--set-node-introducer", "10.0.0.5:8447"},
                      1,
                      {"Default full node port not updated: invalid literal for int() with base 10: 'abc'",
                       "Nothing was changed"},
                      nullptr},
        ConfigureCase{"port_above_range",
                      {"--set-harvester-port", "70000"},
                      1,
                      {"Default harvester port not updated: 70000 is more than 65535", "Nothing was changed"},
                      nullptr},
        ConfigureCase{"port_below_range",
                      {"--set-fullnode-port", "-1"},
                      1,
                      {"Default full node port not updated: -1 is less than 1", "Nothing was changed"},
                      nullptr},
        ConfigureCase{"negative_peer_count",
                      {"--set-peer-count", "-5"},
                      1,
                      {"Target peer count not updated: -5 is less than 0", "Nothing was changed"},
                      nullptr},
        ConfigureCase{"harvester_port",
                      {"--set-harvester-port", " 8500 "},
                      0,
                      {"Default harvester port updated", kRestart},
                      [](const YAML::Node& c) { EXPECT_EQ(as_int(c["harvester"]["port"]), 8500); }},
        ConfigureCase{"log_level",
                      {"--set-log-level", "DEBUG"},
                      0,
                      {"Logging level updated. Check {root}/log/debug.log", kRestart},
                      [](const YAML::Node& c) {
                        // The harvester keeps a logging block of its own next to the shared one,
                        // so the level has to arrive in both.
                        EXPECT_EQ(as_text(c["logging"]["log_level"]), "DEBUG");
                        EXPECT_EQ(as_text(c["harvester"]["logging"]["log_level"]), "DEBUG");
                      }},
        ConfigureCase{"log_level_single_dash_form",
                      {"-log-level", "ERROR"},
                      0,
                      {"Logging level updated. Check {root}/log/debug.log", kRestart},
                      [](const YAML::Node& c) { EXPECT_EQ(as_text(c["logging"]["log_level"]), "ERROR"); }},
        ConfigureCase{"log_level_choice_is_case_sensitive", {"--log-level", "debug"}, 2, {}, nullptr},
        ConfigureCase{"upnp_off",
                      {"-upnp", "f"},
                      0,
                      {"uPnP disabled", kRestart},
                      [](const YAML::Node& c) { EXPECT_FALSE(c["full_node"]["enable_upnp"].as<bool>()); }},
        ConfigureCase{"upnp_choice_outside_the_list", {"--enable-upnp", "yes"}, 2, {}, nullptr},
        ConfigureCase{"peer_counts_and_silent_timeout",
                      {"--set_outbound-peer-count", "10", "--set-peer-count", "40", "--set-peer-connect-timeout",
                       "20"},
                      0,
                      {"Target outbound peer count updated", "Target peer count updated", kRestart},
                      [](const YAML::Node& c) {
                        // The time-out is stored without a line of its own, so the saved value is
                        // the only evidence for it. The two count lines come in the order
                        // outbound, then total.
                        EXPECT_EQ(as_int(c["full_node"]["target_outbound_peer_count"]), 10);
                        EXPECT_EQ(as_int(c["full_node"]["target_peer_count"]), 40);
                        EXPECT_EQ(as_int(c["full_node"]["peer_connect_timeout"]), 20);
                      }},
        ConfigureCase{"testnet",
                      {"--testnet", "t"},
                      0,
                      {"Setting Testnet", "Default full node port, introducer and network setting updated", kRestart},
                      [](const YAML::Node& c) {
                        // The network name is stored at the top level and again in each of the
                        // nine sections listed next; a section left behind would still name the
                        // other network.
                        EXPECT_EQ(as_text(c["selected_network"]), "testnet11");
                        for (const char* section : {"harvester", "pool", "farmer", "timelord", "full_node", "ui",
                                                    "introducer", "wallet", "data_layer"})
                          EXPECT_EQ(as_text(c[section]["selected_network"]), "testnet11") << section;
                        // The port changes along with the network: the node, the farmer's first
                        // full node peer and the introducer must agree on 58444.
                        EXPECT_EQ(as_int(c["full_node"]["port"]), 58444);
                        EXPECT_EQ(as_int(c["farmer"]["full_node_peers"][0]["port"]), 58444);
                        EXPECT_EQ(as_int(c["introducer"]["port"]), 58444);
                        // The peer files carry the network's name, so that peers learned on one
                        // network are not read back on the other.
                        EXPECT_EQ(as_text(c["full_node"]["peers_file_path"]), "db/peers-testnet11.dat");
                        EXPECT_EQ(as_text(c["wallet"]["wallet_peers_file_path"]),
                                  "wallet/db/wallet_peers-testnet11.dat");
                        EXPECT_EQ(as_text(c["full_node"]["introducer_peer"]["host"]),
                                  "testnet11-introducer.quorvex.invalid");
                        EXPECT_EQ(as_text(c["wallet"]["dns_servers"][0]), "dns-introducer-testnet11.quorvex.invalid");
                        // A network switch must not create a seeder section where there was none.
                        // The node is const here, so looking the key up does not add it either.
                        EXPECT_FALSE(c["seeder"].IsDefined());
                      }},
        ConfigureCase{"mainnet",
                      {"-t", "f"},
                      0,
                      {"Setting Mainnet", "Default full node port, introducer and network setting updated", kRestart},
                      [](const YAML::Node& c) {
                        // Going to the main network sets port 8444 and a peers file without a
                        // suffix, "db/peers.dat", where the test network has
                        // "db/peers-testnet11.dat".
                        EXPECT_EQ(as_text(c["selected_network"]), "mainnet");
                        EXPECT_EQ(as_int(c["full_node"]["port"]), 8444);
                        EXPECT_EQ(as_text(c["full_node"]["peers_file_path"]), "db/peers.dat");
                      }},
        ConfigureCase{"seeder_option_without_seeder_section",
                      {"--crawler-db-path", "crawler.db"},
                      1,
                      {"Seeder settings not changed: the configuration has no seeder section"},
                      nullptr},
        ConfigureCase{"empty_value_leaves_the_setting", {"--set-peer-count", ""}, 0, {}, nullptr},
        ConfigureCase{"non_numeric_version_count", {"--crawler-minimum-version-count", "many"}, 2, {}, nullptr},
        ConfigureCase{"negative_version_count",
                      {"--crawler-minimum-version-count", "-1"},
                      1,
                      {"Crawler minimum version count not updated: -1 is less than 0", "Nothing was changed"},
                      nullptr}),
    [](const auto& info) { return info.param.name; });

// Peer addresses: an IPv6 host with a port stands in brackets; without them
// its last group would pass for the port.
struct AddressCase {
  // The text as typed after the option, split or refused as a whole.
  std::string text;
  std::optional<std::string> host;  // none: refused with the format message
  // Compared only when a host is given; rows that expect a refusal leave it at 0.
  int port = 0;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.text; }

class PeerAddress : public ConfigureRoot, public ::testing::WithParamInterface<AddressCase> {};

// Refused texts are tried on both address options, since each has its own message; accepted ones
// are tried on the introducer option alone.
TEST_P(PeerAddress, IsSplitAtItsPortOrRefused) {
  const AddressCase& c = GetParam();
  const std::string before = read_file(config_file());
  int code = -1;
  auto lines = run_configure({"--set-node-introducer", c.text}, code);
  if (!c.host) {
    EXPECT_EQ(code, 1);
    EXPECT_THAT(lines, ElementsAre("Node introducer address must be in format [IP:Port]"));
    // The first run was refused, so the second starts from the same file. The single comparison
    // after both therefore covers the two of them.
    lines = run_configure({"--set-farmer-peer", c.text}, code);
    EXPECT_EQ(code, 1);
    EXPECT_THAT(lines, ElementsAre("Farmer address must be in format [IP:Port]"));
    EXPECT_EQ(read_file(config_file()), before);
    return;
  }
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines, ElementsAre("Node introducer updated", kRestart));
  EXPECT_EQ(config()["full_node"]["introducer_peer"]["host"].as<std::string>(), *c.host);
  EXPECT_EQ(config()["full_node"]["introducer_peer"]["port"].as<int>(), c.port);
}

INSTANTIATE_TEST_SUITE_P(Texts, PeerAddress,
                         ::testing::Values(AddressCase{"10.0.0.5:8447", "10.0.0.5", 8447},
                                           AddressCase{"node.example.invalid:8444", "node.example.invalid", 8444},
                                           AddressCase{"[::1]:8447", "::1", 8447},
                                           AddressCase{"[fe80::2]:8444", "fe80::2", 8444},
                                           AddressCase{"::1"}, AddressCase{"fe80::2"}, AddressCase{"fe80::2:8444"},
                                           AddressCase{"[::1]"}, AddressCase{"[::1]x:8444"},
                                           AddressCase{"[10.0.0.5]:8444"}, AddressCase{"[]:8444"},
                                           AddressCase{"10.0.0.5:"}, AddressCase{"10.0.0.5"}),
                         [](const auto& info) {
                           std::string name;
                           // Test names allow no dots, colons or brackets, so these become
                           // underscores. The cast matters because std::isalnum is undefined for
                           // negative char values.
                           for (const char ch : info.param.text)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return "case" + std::to_string(info.index) + "_" + name;
                         });

TEST_F(ConfigureRoot, NoArgumentsPrintsTheHelpAndLoadsNothing) {
  // With the file gone, an attempt to load it would end in status -1; a status of 0 shows that the
  // help is printed before the configuration is touched.
  std::filesystem::remove(config_file());
  int code = -1;
  const auto lines = run_configure({}, code);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Modify configuration");
}

TEST_F(ConfigureRoot, DirectCallWithEverythingAbsentWritesNothing) {
  const std::string before = read_file(config_file());
  ConfigureOptions options;
  // Three options are present but empty and the rest are absent; both forms must count as not
  // given. An empty address is thus skipped, not refused for its format.
  options.set_farmer_peer = options.set_node_introducer = options.set_peer_count = "";
  ::testing::internal::CaptureStdout();
  const ConfigureResult result = configure(root(), options);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // With neither flag set, the caller can tell an idle run from a saved one and from a refused
  // one.
  EXPECT_FALSE(result.changed || result.refused);
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(ConfigureRoot, TestnetAddsMissingNetworkOverridesOnly) {
  // Both halves of the test network's overrides are taken out. The KEPT entry marks the
  // neighbouring main network constants, so replacing the whole map instead of adding to it would
  // be noticed.
  edit([](YAML::Node& c) {
    c["network_overrides"]["constants"].remove("testnet11");
    c["network_overrides"]["config"].remove("testnet11");
    c["network_overrides"]["constants"]["mainnet"]["KEPT"] = 1;
  });
  int code = -1;
  // The line about missing constants comes between the network's name and the final update line,
  // and the run still counts as a success.
  EXPECT_THAT(run_configure({"--testnet", "true"}, code),
              ElementsAreArray(std::vector<std::string>{"Setting Testnet", "Testnet11 constants missing. Adding to config...",
                                "Default full node port, introducer and network setting updated", kRestart}));
  const YAML::Node c = config();
  // The printed line speaks of constants, but the config half is filled in as well; its address
  // prefix is checked here.
  EXPECT_EQ(as_text(c["network_overrides"]["config"]["testnet11"]["address_prefix"]), "tqvx");
  EXPECT_TRUE(c["network_overrides"]["constants"]["testnet11"].IsMap());
  EXPECT_EQ(as_int(c["network_overrides"]["constants"]["mainnet"]["KEPT"]), 1);

  // The main network never adds overrides.
  edit([](YAML::Node& c) { c["network_overrides"]["config"].remove("testnet11"); });
  // The constants put back by the first run are still there; only the config half is missing now,
  // and it must stay missing.
  run_configure({"--testnet", "false"}, code);
  EXPECT_FALSE(config()["network_overrides"]["config"]["testnet11"].IsDefined());
}

TEST_F(ConfigureRoot, SeederSectionTakesTheSeederOptionsAndTheNetwork) {
  // The packaged file has no seeder section. Assigning one key creates it, which is enough for the
  // seeder options to be accepted.
  edit([](YAML::Node& c) { c["seeder"]["port"] = 8444; });
  int code = -1;
  run_configure({"--crawler-db-path", "crawler.db", "--crawler-minimum-version-count", "0", "--seeder-domain-name",
                 "seeder.example.invalid.", "--seeder-nameserver", "ns.example.invalid.", "--testnet", "t"},
                code);
  EXPECT_EQ(code, 0) << usage_;
  const YAML::Node seeder = config()["seeder"];
  EXPECT_EQ(as_text(seeder["crawler_db_path"]), "crawler.db");
  // Zero is the lowest count allowed and must be stored as a value, not taken for an option left
  // out.
  EXPECT_EQ(as_int(seeder["minimum_version_count"]), 0);
  EXPECT_EQ(as_text(seeder["domain_name"]), "seeder.example.invalid.");
  EXPECT_EQ(as_text(seeder["nameserver"]), "ns.example.invalid.");
  // The 8444 set above is replaced by the test network's port. The other keys from here on were
  // not in the section before, so the network switch has to add them.
  EXPECT_EQ(as_int(seeder["port"]), 58444);
  EXPECT_EQ(as_int(seeder["other_peers_port"]), 58444);
  EXPECT_EQ(as_text(seeder["selected_network"]), "testnet11");
  EXPECT_EQ(as_text(seeder["bootstrap_peers"][0]), "testnet11-node.quorvex.invalid");
}

TEST_F(ConfigureRoot, DirectCallWritesAnEmptySeederText) {
  // An old value is put in first, so that the empty text has something to replace. A skipped write
  // would leave "old.db" behind.
  edit([](YAML::Node& c) { c["seeder"]["crawler_db_path"] = "old.db"; });
  ConfigureOptions options;
  options.crawler_db_path = "";
  ::testing::internal::CaptureStdout();
  // For the seeder's texts an empty value is a change, unlike an empty peer count, which leaves
  // the file alone.
  EXPECT_TRUE(configure(root(), options).changed);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(as_text(config()["seeder"]["crawler_db_path"]), "");
}

TEST_F(ConfigureRoot, FullNodePortChangesTheFirstOfAPeerListOnly) {
  edit([](YAML::Node& c) {
    // A second peer with a port of its own, put behind the packaged entry of the farmer's list.
    YAML::Node second;
    second["host"] = "other";
    second["port"] = 1234;
    c["farmer"]["full_node_peers"].push_back(second);
  });
  int code = -1;
  run_configure({"--set-fullnode-port", "9000"}, code);
  const YAML::Node peers = config()["farmer"]["full_node_peers"];
  // The first entry takes 9000, while the second keeps 1234: further peers may be other machines,
  // whose ports this option does not govern.
  EXPECT_EQ(as_int(peers[0]["port"]), 9000);
  EXPECT_EQ(as_int(peers[1]["port"]), 1234);
}

TEST_F(ConfigureRoot, FarmerPeerWithoutAnEntryIsReportedNotUpdated) {
  // The address in this test is well formed, so the refusal can come only from the missing entry
  // and not from the format check.
  edit([](YAML::Node& c) { c["harvester"].remove("farmer_peers"); });
  // Read after the edit, because the edited file is what the run must leave alone; a copy taken
  // earlier would differ in any case.
  const std::string before = read_file(config_file());
  int code = -1;
  EXPECT_THAT(run_configure({"--set-farmer-peer", "10.0.0.9:9000"}, code),
              ElementsAreArray(std::vector<std::string>{
                  "Farmer peer not updated: the harvester section has no farmer_peer or farmer_peers entry"}));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(ConfigureRoot, MissingSectionStopsTheRunAndSavesNothing) {
  // The peer count needs full_node, while the harvester port has its section and could be written.
  // Giving both shows that no partial change reaches the disk when one step fails.
  edit([](YAML::Node& c) { c.remove("full_node"); });
  const std::string before = read_file(config_file());
  ConfigureOptions options;
  options.set_harvester_port = "8500";
  options.set_peer_count = "40";
  ::testing::internal::CaptureStdout();
  // Called directly, so that the exception's type can be checked before a command line turns it
  // into a status or message.
  EXPECT_THROW(configure(root(), options), ruvo::KeyError);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(config_file()), before);
}

// A value that looks like a single-dash option name is a value all the same.
TEST_F(ConfigureRoot, OptionValuesAreNotTakenForOptionNames) {
  edit([](YAML::Node& c) { c["seeder"]["port"] = 8444; });
  int code = -1;
  // The first "-upnp" and the "-log-level" follow options that take a value, so they are texts;
  // the last "-upnp" stands where an option is expected and takes "t". All three are read back
  // below.
  run_configure({"--seeder-nameserver", "-upnp", "--seeder-domain-name", "-log-level", "-upnp", "t"}, code);
  EXPECT_EQ(code, 0) << usage_;
  EXPECT_EQ(config()["seeder"]["nameserver"].as<std::string>(), "-upnp");
  EXPECT_EQ(config()["seeder"]["domain_name"].as<std::string>(), "-log-level");
  EXPECT_TRUE(config()["full_node"]["enable_upnp"].as<bool>());
}

// A mistyped root: the path and the hint, status -1, and nothing made there.
TEST_F(ConfigureRoot, MissingConfigurationNamesItsPathAndMakesNothing) {
  const std::filesystem::path mistyped = root() / "no-such-root";
  // Built by hand because run_configure would pass the fixture's own root, which does have a
  // configuration.
  std::vector<std::string> args{"--root-path", mistyped.string(), "configure", "--set-peer-count", "40"};
  ::testing::internal::CaptureStdout();
  int code = 0;
  // An escaping exception would skip the end of the capture below and leave standard output
  // redirected. Caught here, it is recorded as a failure and the test goes on.
  try {
    code = run_setup_driver(args);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the run failed with: " << error.what();
  }
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(code, -1);
  EXPECT_THAT(lines, ElementsAre("can't find " + (mistyped / "config" / "config.yaml").string(),
                                  "** please run `ruvo init` to migrate or create new config files **"));
  // Taking the lock or preparing the config folder before looking for the file would leave a
  // folder behind; not even the root itself may appear.
  EXPECT_FALSE(std::filesystem::exists(mistyped));
}

}  // namespace
}  // namespace ruvo::cmds
