#include "ruvo/cmds/init_funcs.hpp"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/error_kinds.hpp"
#include "ruvo/cmds/driver/setup_driver.hpp"
#include "ruvo/cmds/init_test_support.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/db_version.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::cmds {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using quorvex::test::lines_of;
using quorvex::test::read_file;
using quorvex::test::write_file;

int db_version_of(const fs::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const int version = util::lookup_db_version(db);
  sqlite3_close(db);
  return version;
}

void stamp_db(const fs::path& path, int version) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  util::set_db_version(db, version);
  sqlite3_close(db);
}

// Only the harvester's node pair is made (each pair costs an RSA key).
ssl::CreateAllSslOptions few_certs() {
  ssl::CreateAllSslOptions options;
  options.private_node_names = {"harvester"};
  options.public_node_names = {};
  return options;
}

// A temporary folder for roots and a keyring of the test's own (the
// first-run key check reads the default keychain).
class InitRoot : public util::test::SharedKeyringTest {
 protected:
  fs::path root(const std::string& name = "root") const { return dir_.path() / name; }
  static fs::path ca_dir(const fs::path& root) { return root / "config" / "ssl" / "ca"; }

  // `init` through the driver's command line (without the key check unless
  // -c is given); the printed lines.
  std::vector<std::string> run_init(const fs::path& root, std::vector<std::string> options, int& code) {
    std::vector<std::string> args{"--root-path", root.string(), "init", "--only-node-certs", "harvester"};
    args.insert(args.end(), options.begin(), options.end());
    ::testing::internal::CaptureStdout();
    try {
      code = run_setup_driver(args);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return lines_of(::testing::internal::GetCapturedStdout());
  }

  int init_new(const fs::path& root) {
    int code = -1;
    run_init(root, {"--no-check-keys"}, code);
    return code;
  }

  quorvex::test::TempDir dir_;
};

TEST_F(InitRoot, NewRootGetsConfigCertificatesAndDatabase) {
  int code = -1;
  const auto lines = run_init(root(), {"--no-check-keys"}, code);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines, Contains("Ruvo directory " + root().string()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(read_file(root() / "config" / "config.yaml"), util::initial_config_file("config.yaml"));
  EXPECT_TRUE(fs::is_regular_file(ca_dir(root()) / "private_ca.crt"));
  EXPECT_TRUE(fs::is_regular_file(root() / "config" / "ssl" / "harvester" / "private_harvester.key"));
  EXPECT_EQ(db_version_of(root() / "db" / "blockchain_v2_mainnet.sqlite"), 2);
}

TEST_F(InitRoot, InitWithoutCertsRunsTheKeyCheck) {
  ::testing::internal::CaptureStdout();
  const int code = init(std::nullopt, root(), false, false, false, few_certs());
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines, Contains("No keys are present in the keychain. Add a key to the keychain first"));
}

TEST_F(InitRoot, FolderWithoutConfigIsTreatedAsNew) {
  fs::create_directories(root() / "config");
  EXPECT_EQ(init_new(root()), 0);
  EXPECT_TRUE(fs::is_regular_file(root() / "config" / "config.yaml"));
}

TEST_F(InitRoot, ExistingRootIsLeftAsItIs) {
  ASSERT_EQ(init_new(root()), 0);
  YAML::Node config = YAML::LoadFile((root() / "config" / "config.yaml").string());
  config["harvester"]["num_threads"] = 7;
  util::save_config(root(), "config.yaml", config);
  const std::string config_text = read_file(root() / "config" / "config.yaml");
  const std::string ca = read_file(ca_dir(root()) / "private_ca.crt");
  const std::string node = read_file(root() / "config/ssl/harvester/private_harvester.crt");
  int code = -1;
  const auto lines = run_init(root(), {"--no-check-keys"}, code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(lines.back(), root().string() + " already exists, no migration action taken");
  EXPECT_EQ(read_file(root() / "config" / "config.yaml"), config_text);
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), ca);
  EXPECT_EQ(read_file(root() / "config/ssl/harvester/private_harvester.crt"), node);
}

// A run that failed half-way (here on a database path taken by a folder)
// leaves config.yaml; once the cause is gone, the next run finishes the
// root, keeping what the first one made.
TEST_F(InitRoot, RootLeftHalfMadeByAFailureIsFinished) {
  fs::create_directories(root() / "db" / "blockchain_v2_mainnet.sqlite");
  int code = -1;
  EXPECT_THROW(run_init(root(), {"--no-check-keys"}, code), util::SqliteError);
  const std::string ca = read_file(ca_dir(root()) / "private_ca.crt");
  fs::remove(root() / "db" / "blockchain_v2_mainnet.sqlite");
  const auto lines = run_init(root(), {"--no-check-keys"}, code);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines,
              Contains(root().string() + " was not completely set up; finishing what an earlier run left undone"));
  EXPECT_EQ(test::stamped_version(root() / "db" / "blockchain_v2_mainnet.sqlite"), 2);
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), ca);
  EXPECT_THAT(test::unverified_certificates(root()), IsEmpty());
  run_init(root(), {"--no-check-keys"}, code);
  EXPECT_EQ(code, 1);
}

// A root whose private CA went is finished with a new CA, and the node
// pairs the old one signed are made again.
TEST_F(InitRoot, LostPrivateCaIsMadeAgainWithItsNodePairs) {
  for (const char* lost : {"private_ca.crt", "private_ca.key"}) {
    const fs::path at = root(lost);
    ASSERT_EQ(init_new(at), 0);
    const std::string ca = read_file(ca_dir(at) / "private_ca.crt");
    fs::remove(ca_dir(at) / lost);
    int code = -1;
    const auto lines = run_init(at, {"--no-check-keys"}, code);
    EXPECT_EQ(code, 0) << lost;
    EXPECT_THAT(lines, Contains(at.string() + " was not completely set up; finishing what an earlier run left undone"));
    EXPECT_NE(read_file(ca_dir(at) / "private_ca.crt"), ca) << lost;
    EXPECT_THAT(test::unverified_certificates(at), IsEmpty()) << lost;
  }
}

TEST_F(InitRoot, TestnetSwitchesTheNetworkBeforeCertificatesAreMade) {
  int code = -1;
  const auto lines = run_init(root(), {"--no-check-keys", "--testnet"}, code);
  EXPECT_EQ(code, 0);
  const auto testnet = std::find(lines.begin(), lines.end(), "Setting Testnet");
  const auto certificates = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Can't find private CA");
  });
  EXPECT_LT(testnet, certificates);
  const YAML::Node config = YAML::LoadFile((root() / "config" / "config.yaml").string());
  EXPECT_EQ(config["selected_network"].as<std::string>(), "testnet11");
  EXPECT_EQ(db_version_of(root() / "db" / "blockchain_v2_testnet11.sqlite"), 2);
}

// The network switch on a set-up root is an action taken: the run succeeds
// and does not say that nothing was done.
TEST_F(InitRoot, TestnetOnAnExistingRootKeepsTheSeederSettings) {
  ASSERT_EQ(init_new(root()), 0);
  YAML::Node config = YAML::LoadFile((root() / "config" / "config.yaml").string());
  config["seeder"]["crawler_db_path"] = "crawler.db";
  config["seeder"]["domain_name"] = "seeder.example.invalid.";
  util::save_config(root(), "config.yaml", config);
  int code = -1;
  const auto lines = run_init(root(), {"--no-check-keys", "--testnet"}, code);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines, Contains("Default full node port, introducer and network setting updated"));
  EXPECT_THAT(lines, Not(Contains(root().string() + " already exists, no migration action taken")));
  config = YAML::LoadFile((root() / "config" / "config.yaml").string());
  EXPECT_EQ(config["selected_network"].as<std::string>(), "testnet11");
  EXPECT_EQ(config["seeder"]["crawler_db_path"].as<std::string>(), "crawler.db");
  EXPECT_EQ(config["seeder"]["domain_name"].as<std::string>(), "seeder.example.invalid.");
}

TEST_F(InitRoot, VersionOneDatabaseIsRecordedInTheConfiguration) {
  int code = -1;
  run_init(root(), {"--no-check-keys", "--v1-db"}, code);
  EXPECT_EQ(code, 0);
  const YAML::Node config = YAML::LoadFile((root() / "config" / "config.yaml").string());
  EXPECT_EQ(config["full_node"]["database_path"].as<std::string>(), "db/blockchain_v1_CHALLENGE.sqlite");
  EXPECT_EQ(db_version_of(root() / "db" / "blockchain_v1_mainnet.sqlite"), 1);
  EXPECT_FALSE(fs::exists(root() / "db" / "blockchain_v2_mainnet.sqlite"));
}

TEST_F(InitRoot, StampedDatabaseKeepsItsVersionRecord) {
  stamp_db(root() / "db" / "blockchain_v2_mainnet.sqlite", 1);
  EXPECT_EQ(init_new(root()), 0);
  EXPECT_EQ(db_version_of(root() / "db" / "blockchain_v2_mainnet.sqlite"), 1);
}

TEST_F(InitRoot, DatabaseThatCannotBeOpenedIsAFailure) {
  fs::create_directories(root() / "db" / "blockchain_v2_mainnet.sqlite");
  RuvoInitOptions options;
  options.should_check_keys = false;
  options.ssl_options = few_certs();
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(ruvo_init(root(), options), util::SqliteError);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(InitRoot, CaFromAnotherRootIsInstalledAndSignsTheNodes) {
  ASSERT_EQ(init_new(root("a")), 0);
  ASSERT_EQ(init_new(root("b")), 0);
  const std::string node_before = read_file(root("b") / "config/ssl/harvester/private_harvester.crt");
  int code = -1;
  const auto lines = run_init(root("b"), {"-c", ca_dir(root("a")).string()}, code);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines, Contains("Deleting your OLD CA in " + ca_dir(root("b")).string()));
  EXPECT_THAT(lines, Contains("Copying your CA from " + ca_dir(root("a")).string() + " to " +
                              ca_dir(root("b")).string()));
  EXPECT_EQ(read_file(ca_dir(root("b")) / "private_ca.crt"), read_file(ca_dir(root("a")) / "private_ca.crt"));
  EXPECT_EQ(read_file(ca_dir(root("b")) / "private_ca.key"), read_file(ca_dir(root("a")) / "private_ca.key"));
  EXPECT_NE(read_file(root("b") / "config/ssl/harvester/private_harvester.crt"), node_before);
  EXPECT_THAT(test::unverified_certificates(root("b")), IsEmpty());
  EXPECT_THAT(test::install_leftovers(root("b")), IsEmpty());
}

// Hand-made backups whose names merely look like an installation's folders
// are the user's: neither a plain run nor a CA installation touches them.
TEST_F(InitRoot, BackupsNamedLikeInstallFoldersSurvive) {
  ASSERT_EQ(init_new(root("a")), 0);
  ASSERT_EQ(init_new(root("b")), 0);
  const std::vector<fs::path> backups{root("b") / "config/ssl.old.backup", root("b") / "config/ssl.new.backup",
                                      root("b") / "config/ssl.old.0123456789abcdef0",
                                      ca_dir(root("b")) / ".." / "ca.old.backup"};
  for (const auto& backup : backups) write_file(backup / "private_ca.key", "kept");
  int code = -1;
  run_init(root("b"), {"--no-check-keys"}, code);
  EXPECT_EQ(code, 1);
  run_init(root("b"), {"-c", ca_dir(root("a")).string()}, code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(ca_dir(root("b")) / "private_ca.crt"), read_file(ca_dir(root("a")) / "private_ca.crt"));
  for (const auto& backup : backups) EXPECT_EQ(read_file(backup / "private_ca.key"), "kept") << backup;
}

struct RefusedCa {
  std::string name;
  // Makes the source folder for root b (whose CA is at `ca`); returns it.
  std::function<fs::path(const fs::path& dir, const fs::path& ca)> source;
  std::string line;
};
void PrintTo(const RefusedCa& c, std::ostream* os) { *os << c.name; }

class InitRefusedCa : public InitRoot, public ::testing::WithParamInterface<RefusedCa> {};

TEST_P(InitRefusedCa, KeepsTheOldCa) {
  const RefusedCa& c = GetParam();
  ASSERT_EQ(init_new(root()), 0);
  const std::string crt = read_file(ca_dir(root()) / "private_ca.crt");
  const std::string key = read_file(ca_dir(root()) / "private_ca.key");
  const fs::path source = c.source(dir_.path(), ca_dir(root()));
  int code = -1;
  const auto lines = run_init(root(), {"-c", source.string()}, code);
  EXPECT_EQ(code, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr(c.line));
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), crt);
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.key"), key);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, InitRefusedCa,
    ::testing::Values(RefusedCa{"folder_without_private_ca",
                                [](const fs::path& dir, const fs::path&) {
                                  write_file(dir / "certs" / "other.crt", "x");
                                  return dir / "certs";
                                },
                                "holds no private_ca.crt and private_ca.key"},
                      RefusedCa{"the_ca_folder_itself", [](const fs::path&, const fs::path& ca) { return ca; },
                                "lies inside the CA folder"},
                      RefusedCa{"inside_the_ca_folder",
                                [](const fs::path&, const fs::path& ca) {
                                  write_file(ca / "sub" / "private_ca.crt", "x");
                                  write_file(ca / "sub" / "private_ca.key", "x");
                                  return ca / "sub";
                                },
                                "lies inside the CA folder"},
                      RefusedCa{"a_file",
                                [](const fs::path& dir, const fs::path&) {
                                  write_file(dir / "file.txt", "x");
                                  return dir / "file.txt";
                                },
                                "does not exist **"}),
    [](const auto& info) { return info.param.name; });

TEST_F(InitRoot, CaThatCannotSignRestoresTheOldCa) {
  ASSERT_EQ(init_new(root()), 0);
  const std::string crt = read_file(ca_dir(root()) / "private_ca.crt");
  write_file(dir_.path() / "bad" / "private_ca.crt", "not a certificate");
  write_file(dir_.path() / "bad" / "private_ca.key", "not a key");
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(init(dir_.path() / "bad", root(), false, false, false, few_certs()));
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_THAT(lines, Not(Contains("Deleting your OLD CA in " + ca_dir(root()).string())));
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), crt);
  EXPECT_THAT(test::install_leftovers(root()), IsEmpty());
}

// An installation that fails after the new CA signed some certificates
// (here the second node's certificate path is taken by a folder): the old
// CA and the certificates it signed stay together, and every certificate
// verifies against the CA in place.
TEST_F(InitRoot, FailedInstallLeavesEveryCertificateSignedByTheCaInPlace) {
  ssl::CreateAllSslOptions two_nodes = few_certs();
  two_nodes.private_node_names = {"harvester", "wallet"};
  ASSERT_EQ(init_new(root("a")), 0);
  RuvoInitOptions options;
  options.should_check_keys = false;
  options.ssl_options = two_nodes;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(ruvo_init(root(), options), 0);
  ::testing::internal::GetCapturedStdout();
  const std::string crt = read_file(ca_dir(root()) / "private_ca.crt");
  const fs::path wallet_crt = root() / "config/ssl/wallet/private_wallet.crt";
  fs::remove(wallet_crt);
  write_file(wallet_crt / "in-the-way", "x");
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(init(ca_dir(root("a")), root(), false, false, false, two_nodes));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), crt);
  EXPECT_THAT(test::unverified_certificates(root()), IsEmpty());
  EXPECT_THAT(test::install_leftovers(root()), IsEmpty());
}

TEST_F(InitRoot, CaForAMissingRootSetsTheRootUpFirst) {
  ASSERT_EQ(init_new(root("a")), 0);
  const fs::path certs = dir_.path() / "certs";
  fs::create_directories(certs);
  fs::copy_file(ca_dir(root("a")) / "private_ca.crt", certs / "private_ca.crt");
  fs::copy_file(ca_dir(root("a")) / "private_ca.key", certs / "private_ca.key");
  ::testing::internal::CaptureStdout();
  const int code = init(certs, root("b"), false, false, false, few_certs());
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(code, 0);
  // The first-run key check ran on the test's empty keyring.
  EXPECT_THAT(lines, Contains("No keys are present in the keychain. Add a key to the keychain first"));
  EXPECT_EQ(lines.front(), "** " + root("b").string() + " does not exist. Executing core init **");
  EXPECT_EQ(read_file(ca_dir(root("b")) / "private_ca.crt"), read_file(certs / "private_ca.crt"));
}

// ---- Copies and migration ---------------------------------------------------------

TEST_F(InitRoot, CertFilesAreCopiedCertificatesFirstAndNothingElse) {
  const fs::path from = dir_.path() / "from";
  write_file(from / "b.key", "key");
  write_file(from / "a.crt", "crt");
  write_file(from / "notes.txt", "text");
  write_file(from / "sub" / "c.crt", "nested");
  ::testing::internal::CaptureStdout();
  copy_cert_files(from, dir_.path() / "to");
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{(dir_.path() / "to" / "a.crt").string(),
                                             (dir_.path() / "to" / "b.key").string()}));
  EXPECT_EQ(read_file(dir_.path() / "to" / "b.key"), "key");
  EXPECT_FALSE(fs::exists(dir_.path() / "to" / "notes.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "to" / "sub"));
}

TEST_F(InitRoot, TreeCopyReplacesFilesAndSkipsEmptyFolders) {
  const fs::path from = dir_.path() / "from";
  write_file(from / "config" / "config.yaml", "new: 1\n");
  write_file(from / "deep" / "er" / "file", "x");
  fs::create_directories(from / "empty");
  write_file(dir_.path() / "to" / "config" / "config.yaml", "old: 1\n");
  ::testing::internal::CaptureStdout();
  copy_files_rec(from, dir_.path() / "to");
  copy_files_rec(dir_.path() / "missing", dir_.path() / "to2");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(dir_.path() / "to" / "config" / "config.yaml"), "new: 1\n");
  EXPECT_EQ(read_file(dir_.path() / "to" / "deep" / "er" / "file"), "x");
  EXPECT_FALSE(fs::exists(dir_.path() / "to" / "empty"));
  EXPECT_FALSE(fs::exists(dir_.path() / "to2"));
}

TEST_F(InitRoot, MigrationOfTheSameOrAMissingRootDoesNothing) {
  fs::create_directories(root("a"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(migrate_from(root("a"), root("a") / "x" / "..", {"config"}, {}), 1);
  EXPECT_EQ(migrate_from(root("missing"), root("a"), {"config"}, {}), 0);
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "same as new path, exiting",
                       root("missing").string() + " not found - this is ok if you did not install this version"}));
  EXPECT_TRUE(fs::is_empty(root("a")));
}

TEST_F(InitRoot, MigrationBetweenNestedRootsIsRefused) {
  fs::create_directories(root("a") / "inner");
  EXPECT_THROW(migrate_from(root("a"), root("a") / "inner", {"config"}, {}), ruvo::ValueError);
  EXPECT_THROW(migrate_from(root("a") / "inner", root("a"), {"config"}, {}), ruvo::ValueError);
  EXPECT_TRUE(fs::is_empty(root("a") / "inner"));
}

TEST_F(InitRoot, MigrationCopiesMergesAndMakesCertificates) {
  write_file(root("old") / "config" / "config.yaml",
             "selected_network: mainnet\nlogging:\n  log_level: DEBUG\n  custom: 1\n"
             "harvester:\n  num_threads: 4\nold_only: true\n");
  write_file(root("old") / "wallet" / "note", "kept");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(migrate_from(root("old"), root("new"), {"config", "wallet", "absent"},
                         {"logging.log_level", "logging", "old_only"}, few_certs()),
            1);
  ::testing::internal::GetCapturedStdout();
  const YAML::Node config = YAML::LoadFile((root("new") / "config" / "config.yaml").string());
  EXPECT_EQ(config["harvester"]["num_threads"].as<int>(), 4);            // the user's value stays
  EXPECT_TRUE(config["harvester"]["plots_refresh_parameter"].IsMap());     // added from the template
  EXPECT_EQ(config["logging"]["log_level"].as<std::string>(), "WARNING");  // the whole section from the template
  EXPECT_FALSE(config["logging"]["custom"].IsDefined());
  EXPECT_FALSE(config["old_only"].IsDefined());
  EXPECT_TRUE(config["full_node"].IsMap());
  EXPECT_EQ(read_file(root("new") / "wallet" / "note"), "kept");
  EXPECT_TRUE(fs::is_regular_file(ca_dir(root("new")) / "private_ca.key"));
}

TEST_F(InitRoot, MigrationWithoutConfigRaisesAfterTheCopies) {
  write_file(root("old") / "wallet" / "note", "kept");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(migrate_from(root("old"), root("new"), {"wallet"}, {}, few_certs()), ruvo::ValueError);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(root("new") / "wallet" / "note"), "kept");
}

// ---- The settings merge --------------------------------------------------------------

struct MergeCase {
  std::string name;
  std::string updated;
  std::string default_config;
  std::string marks;
  std::string expected;  // empty: a TypeError
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class SettingsMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(SettingsMerge, GivesTheTablesOutcome) {
  const MergeCase& c = GetParam();
  YAML::Node updated = YAML::Load(c.updated);
  if (c.expected.empty()) {
    EXPECT_THROW(dict_add_new_default(updated, YAML::Load(c.default_config), YAML::Load(c.marks)), ruvo::TypeError);
    return;
  }
  dict_add_new_default(updated, YAML::Load(c.default_config), YAML::Load(c.marks));
  EXPECT_EQ(util::dump_config_yaml(updated), util::dump_config_yaml(YAML::Load(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsMerge,
    ::testing::Values(
        MergeCase{"mapping_merged_level_by_level", "{a: {x: 1}}", "{a: {x: 2, y: 3}}", "{}", "{a: {x: 1, y: 3}}"},
        MergeCase{"empty_text_mark_takes_the_template", "{a: 1}", "{a: 2}", "{a: ''}", "{a: 2}"},
        MergeCase{"other_mark_takes_the_template", "{a: 1}", "{a: 2}", "{a: keep}", "{a: 2}"},
        MergeCase{"missing_key_added", "{b: 1}", "{a: {x: 2}}", "{}", "{a: {x: 2}, b: 1}"},
        MergeCase{"plain_value_stays", "{a: 1}", "{a: 2}", "{}", "{a: 1}"},
        MergeCase{"empty_text_mark_removes_a_key_the_template_lacks", "{b: 1, c: 2}", "{}", "{b: ''}", "{c: 2}"},
        MergeCase{"other_mark_keeps_a_key_the_template_lacks", "{b: 1}", "{}", "{b: keep}", "{b: 1}"},
        MergeCase{"marked_section_replaced_whole", "{s: {x: 1, z: 9}}", "{s: {x: 2}}", "{s: ''}", "{s: {x: 2}}"},
        MergeCase{"nested_mark", "{s: {x: 1, y: 1}}", "{s: {x: 2, y: 2}}", "{s: {x: ''}}", "{s: {x: 2, y: 1}}"},
        MergeCase{"template_mapping_over_a_plain_value", "{s: 5}", "{s: {x: 1}}", "{}", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ruvo::cmds
