/*
 * Runs set-up, CA installation, migration and the settings merge on real folders below a temporary
 * directory and checks the files, printed lines and return values they leave. Many tests go
 * through the command-line driver, where the library's -1 shows as exit code 1; others call the
 * functions directly and see the raw value or the exception. Tests of a failure or a refusal
 * compare the CA before and after, and several also verify the node certificates against the CA in
 * place. The concurrency tests put two threads on one root and judge the outcome after both have
 * ended.
 */
#include "ruvo/cmds/init_funcs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>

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

// Opened read-only without the create flag, so a missing database fails the check here instead of
// being made empty by the test itself.
int db_version_of(const fs::path& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const int version = util::lookup_db_version(db);
  sqlite3_close(db);
  return version;
}

void stamp_db(const fs::path& path, int version) {
  // SQLITE_OPEN_CREATE makes the file but not its parent folders.
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  // A failed ASSERT leaves this helper alone, not the test that called it.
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
    // --root-path belongs to the driver and stands before the command, while the options of `init`
    // follow it. The single node name keeps each set-up down to one node pair, as few_certs does
    // for direct calls.
    std::vector<std::string> args{"--root-path", root.string(), "init", "--only-node-certs", "harvester"};
    args.insert(args.end(), options.begin(), options.end());
    ::testing::internal::CaptureStdout();
    try {
      code = run_setup_driver(args);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      // The capture is ended above first, since googletest refuses to start a second one while one
      // is open. `code` keeps the value the caller gave it when the driver throws.
      throw;
    }
    return lines_of(::testing::internal::GetCapturedStdout());
  }

  // For tests that need a finished root and not its output. 0 means that the root was set up or
  // completed by this call; an exception from the driver passes through.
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
  // Guards the index below: with fewer than two lines the unsigned subtraction would wrap around.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "");
  // Without --testnet or --v1-db the file must equal the packaged template byte for byte.
  EXPECT_EQ(read_file(root() / "config" / "config.yaml"), util::initial_config_file("config.yaml"));
  EXPECT_TRUE(fs::is_regular_file(ca_dir(root()) / "private_ca.crt"));
  EXPECT_TRUE(fs::is_regular_file(root() / "config" / "ssl" / "harvester" / "private_harvester.key"));
  EXPECT_EQ(db_version_of(root() / "db" / "blockchain_v2_mainnet.sqlite"), 2);
}

TEST_F(InitRoot, InitWithoutCertsRunsTheKeyCheck) {
  ::testing::internal::CaptureStdout();
  // `init` has no switch for the key check, so it runs here against the fixture's empty keyring.
  // It prints its line and the set-up still succeeds.
  const int code = init(std::nullopt, root(), false, false, false, few_certs());
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines, Contains("No keys are present in the keychain. Add a key to the keychain first"));
}

TEST_F(InitRoot, FolderWithoutConfigIsTreatedAsNew) {
  // The presence of config.yaml decides whether a root exists, not that of its folders.
  fs::create_directories(root() / "config");
  EXPECT_EQ(init_new(root()), 0);
  EXPECT_TRUE(fs::is_regular_file(root() / "config" / "config.yaml"));
}

TEST_F(InitRoot, ExistingRootIsLeftAsItIs) {
  ASSERT_EQ(init_new(root()), 0);
  YAML::Node config = YAML::LoadFile((root() / "config" / "config.yaml").string());
  // A value of the user's own makes the file differ from the template, so a run that wrote the
  // template again would be noticed.
  config["harvester"]["num_threads"] = 7;
  util::save_config(root(), "config.yaml", config);
  // Read after save_config, because saving writes the file anew and its text need not match the
  // template's layout.
  const std::string config_text = read_file(root() / "config" / "config.yaml");
  const std::string ca = read_file(ca_dir(root()) / "private_ca.crt");
  const std::string node = read_file(root() / "config/ssl/harvester/private_harvester.crt");
  int code = -1;
  const auto lines = run_init(root(), {"--no-check-keys"}, code);
  // The driver's exit code 1 stands for the -1 of ruvo_init.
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
  // SQLite cannot open a folder as a database. The database is the last step of a set-up, so
  // config.yaml and the certificates are already made when the error comes.
  fs::create_directories(root() / "db" / "blockchain_v2_mainnet.sqlite");
  int code = -1;
  EXPECT_THROW(run_init(root(), {"--no-check-keys"}, code), util::SqliteError);
  // The CA made by the failed run. Finding the same text after the next run shows that finishing a
  // root keeps the certificates it has.
  const std::string ca = read_file(ca_dir(root()) / "private_ca.crt");
  fs::remove(root() / "db" / "blockchain_v2_mainnet.sqlite");
  const auto lines = run_init(root(), {"--no-check-keys"}, code);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(lines,
              Contains(root().string() + " was not completely set up; finishing what an earlier run left undone"));
  EXPECT_EQ(test::stamped_version(root() / "db" / "blockchain_v2_mainnet.sqlite"), 2);
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), ca);
  EXPECT_THAT(test::unverified_certificates(root()), IsEmpty());
  // A third run finds nothing left to do, which shows that the second one completed the root and
  // did not merely return 0.
  run_init(root(), {"--no-check-keys"}, code);
  EXPECT_EQ(code, 1);
}

// A root whose private CA went is finished with a new CA, and the node
// pairs the old one signed are made again.
TEST_F(InitRoot, LostPrivateCaIsMadeAgainWithItsNodePairs) {
  // Losing either half makes the pair useless for signing, so both cases must lead to a new CA.
  // Each case gets its own root folder, named after the lost file.
  for (const char* lost : {"private_ca.crt", "private_ca.key"}) {
    const fs::path at = root(lost);
    ASSERT_EQ(init_new(at), 0);
    const std::string ca = read_file(ca_dir(at) / "private_ca.crt");
    fs::remove(ca_dir(at) / lost);
    int code = -1;
    const auto lines = run_init(at, {"--no-check-keys"}, code);
    EXPECT_EQ(code, 0) << lost;
    EXPECT_THAT(lines, Contains(at.string() + " was not completely set up; finishing what an earlier run left undone"));
    // Holds for the lost key too: the certificate that was still there is replaced, because a new
    // key cannot belong to it.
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
  // Compares positions in the output. If "Setting Testnet" was not printed, its iterator is end(),
  // which is not less than the other one, and the check fails as it should.
  EXPECT_LT(testnet, certificates);
  const YAML::Node config = YAML::LoadFile((root() / "config" / "config.yaml").string());
  EXPECT_EQ(config["selected_network"].as<std::string>(), "testnet11");
  // The database is made after the switch, so its name carries the new network.
  EXPECT_EQ(db_version_of(root() / "db" / "blockchain_v2_testnet11.sqlite"), 2);
}

// The network switch on a set-up root is an action taken: the run succeeds
// and does not say that nothing was done.
TEST_F(InitRoot, TestnetOnAnExistingRootKeepsTheSeederSettings) {
  ASSERT_EQ(init_new(root()), 0);
  YAML::Node config = YAML::LoadFile((root() / "config" / "config.yaml").string());
  // Two seeder settings of the user's own; the switch rewrites network settings and must leave
  // these alone.
  config["seeder"]["crawler_db_path"] = "crawler.db";
  config["seeder"]["domain_name"] = "seeder.example.invalid.";
  util::save_config(root(), "config.yaml", config);
  int code = -1;
  const auto lines = run_init(root(), {"--no-check-keys", "--testnet"}, code);
  // The same command without --testnet would give 1 on this root.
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
  // The setting keeps the word CHALLENGE as a placeholder for the network. The file on disk has it
  // replaced by the selected one, so this setting leads to db/blockchain_v1_mainnet.sqlite.
  EXPECT_EQ(config["full_node"]["database_path"].as<std::string>(), "db/blockchain_v1_CHALLENGE.sqlite");
  EXPECT_EQ(db_version_of(root() / "db" / "blockchain_v1_mainnet.sqlite"), 1);
  EXPECT_FALSE(fs::exists(root() / "db" / "blockchain_v2_mainnet.sqlite"));
}

TEST_F(InitRoot, StampedDatabaseKeepsItsVersionRecord) {
  // Version 1 under the v2 file name is a mix that a set-up would not make itself, so a run that
  // stamped the database again would show as 2.
  stamp_db(root() / "db" / "blockchain_v2_mainnet.sqlite", 1);
  EXPECT_EQ(init_new(root()), 0);
  EXPECT_EQ(db_version_of(root() / "db" / "blockchain_v2_mainnet.sqlite"), 1);
}

TEST_F(InitRoot, DatabaseThatCannotBeOpenedIsAFailure) {
  // The same obstacle as in the half-made root above, here on a direct call: the error must reach
  // the caller as an exception and not as a return value.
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
  // Kept to show that the node pair is made again; the old certificate would not verify against
  // the installed CA.
  const std::string node_before = read_file(root("b") / "config/ssl/harvester/private_harvester.crt");
  int code = -1;
  // The folder is the whole CA folder of root a, so it holds the network CA files beside the
  // private pair.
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
  // The third name ends in 17 hexadecimal digits, so a loose match on the prefix and a hexadecimal
  // ending would take it for an installation's folder. The fourth resolves to
  // config/ssl/ca.old.backup, inside the folder that an installation replaces, and so has to be
  // carried over into the new one.
  const std::vector<fs::path> backups{root("b") / "config/ssl.old.backup", root("b") / "config/ssl.new.backup",
                                      root("b") / "config/ssl.old.0123456789abcdef0",
                                      ca_dir(root("b")) / ".." / "ca.old.backup"};
  for (const auto& backup : backups) write_file(backup / "private_ca.key", "kept");
  int code = -1;
  // The plain run comes first because it also clears up after killed installations, and that is
  // where a lookalike name could be deleted.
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

// InitRoot is already a fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second testing::Test base.
class InitRefusedCa : public InitRoot, public ::testing::WithParamInterface<RefusedCa> {};

TEST_P(InitRefusedCa, KeepsTheOldCa) {
  const RefusedCa& c = GetParam();
  ASSERT_EQ(init_new(root()), 0);
  const std::string crt = read_file(ca_dir(root()) / "private_ca.crt");
  const std::string key = read_file(ca_dir(root()) / "private_ca.key");
  // Made after the old pair was read, as one of the cases writes below the CA folder itself.
  const fs::path source = c.source(dir_.path(), ca_dir(root()));
  int code = -1;
  const auto lines = run_init(root(), {"-c", source.string()}, code);
  EXPECT_EQ(code, 1);
  ASSERT_FALSE(lines.empty());
  // The reason is the last line printed. It also holds paths of the temporary folder, so the fixed
  // part alone is looked for.
  EXPECT_THAT(lines.back(), HasSubstr(c.line));
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), crt);
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.key"), key);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, InitRefusedCa,
    ::testing::Values(RefusedCa{"folder_without_private_ca",
                                [](const fs::path& dir, const fs::path&) {
                                  // One certificate under another name shows that a folder with
                                  // some .crt file is not enough.
                                  write_file(dir / "certs" / "other.crt", "x");
                                  return dir / "certs";
                                },
                                "holds no private_ca.crt and private_ca.key"},
                      RefusedCa{"the_ca_folder_itself", [](const fs::path&, const fs::path& ca) { return ca; },
                                "lies inside the CA folder"},
                      RefusedCa{"inside_the_ca_folder",
                                [](const fs::path&, const fs::path& ca) {
                                  // Both files of the pair are there, so this folder cannot be
                                  // refused for lacking them; its place inside the CA folder has
                                  // to be the reason.
                                  write_file(ca / "sub" / "private_ca.crt", "x");
                                  write_file(ca / "sub" / "private_ca.key", "x");
                                  return ca / "sub";
                                },
                                "lies inside the CA folder"},
                      RefusedCa{"a_file",
                                [](const fs::path& dir, const fs::path&) {
                                  // A path that exists but is no folder gets the same line as a
                                  // missing one.
                                  write_file(dir / "file.txt", "x");
                                  return dir / "file.txt";
                                },
                                "does not exist **"}),
    [](const auto& info) { return info.param.name; });

TEST_F(InitRoot, CaThatCannotSignRestoresTheOldCa) {
  ASSERT_EQ(init_new(root()), 0);
  const std::string crt = read_file(ca_dir(root()) / "private_ca.crt");
  // Both names are present, so the folder passes the check for the pair and the installation gets
  // as far as using the CA, where the unreadable contents make it fail.
  write_file(dir_.path() / "bad" / "private_ca.crt", "not a certificate");
  write_file(dir_.path() / "bad" / "private_ca.key", "not a key");
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(init(dir_.path() / "bad", root(), false, false, false, few_certs()));
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  // The line announces that the old CA goes away, so it must not appear when the new certificates
  // could not be made.
  EXPECT_THAT(lines, Not(Contains("Deleting your OLD CA in " + ca_dir(root()).string())));
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), crt);
  EXPECT_THAT(test::install_leftovers(root()), IsEmpty());
}

// An installation that fails after the new CA signed some certificates
// (here the second node's certificate path is taken by a folder): the old
// CA and the certificates it signed stay together, and every certificate
// verifies against the CA in place.
TEST_F(InitRoot, FailedInstallLeavesEveryCertificateSignedByTheCaInPlace) {
  // Two nodes are needed for a failure half-way: one pair can be signed by the new CA while the
  // other cannot be written.
  ssl::CreateAllSslOptions two_nodes = few_certs();
  two_nodes.private_node_names = {"harvester", "wallet"};
  ASSERT_EQ(init_new(root("a")), 0);
  RuvoInitOptions options;
  options.should_check_keys = false;
  options.ssl_options = two_nodes;
  ::testing::internal::CaptureStdout();
  // Called directly because init_new makes the harvester's pair alone, and this root needs the
  // wallet's as well.
  ASSERT_EQ(ruvo_init(root(), options), 0);
  ::testing::internal::GetCapturedStdout();
  const std::string crt = read_file(ca_dir(root()) / "private_ca.crt");
  const fs::path wallet_crt = root() / "config/ssl/wallet/private_wallet.crt";
  // The certificate becomes a folder with a file in it. Writing to that path fails, and a rename
  // of a file over it fails too, so the new certificate cannot take its place.
  fs::remove(wallet_crt);
  write_file(wallet_crt / "in-the-way", "x");
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(init(ca_dir(root("a")), root(), false, false, false, two_nodes));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(ca_dir(root()) / "private_ca.crt"), crt);
  // This would list the harvester's certificate if the new CA's signature had reached the folder
  // in use before the failure.
  EXPECT_THAT(test::unverified_certificates(root()), IsEmpty());
  EXPECT_THAT(test::install_leftovers(root()), IsEmpty());
}

TEST_F(InitRoot, CaForAMissingRootSetsTheRootUpFirst) {
  ASSERT_EQ(init_new(root("a")), 0);
  const fs::path certs = dir_.path() / "certs";
  fs::create_directories(certs);
  // The two private files alone are enough for an installation; the network CA does not have to
  // come with them.
  fs::copy_file(ca_dir(root("a")) / "private_ca.crt", certs / "private_ca.crt");
  fs::copy_file(ca_dir(root("a")) / "private_ca.key", certs / "private_ca.key");
  ::testing::internal::CaptureStdout();
  // The driver is left out so that the set-up within `init` runs with its key check, as the line
  // checked below shows.
  const int code = init(certs, root("b"), false, false, false, few_certs());
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(code, 0);
  // The first-run key check ran on the test's empty keyring.
  EXPECT_THAT(lines, Contains("No keys are present in the keychain. Add a key to the keychain first"));
  // The notice must come before the output of the set-up it announces.
  EXPECT_EQ(lines.front(), "** " + root("b").string() + " does not exist. Executing core init **");
  // The set-up ran first, yet the root must end with the CA that was handed in.
  EXPECT_EQ(read_file(ca_dir(root("b")) / "private_ca.crt"), read_file(certs / "private_ca.crt"));
}

// ---- Two runs at once ---------------------------------------------------------------

void write_pem(const fs::path& path, const ruvo::Bytes& pem) { write_file(path, std::string(pem.begin(), pem.end())); }

// What the runs work from: a folder with a CA to install, and an older root
// to migrate.
struct Sources {
  fs::path certs;
  fs::path old_root;
};
using Run = std::function<int(const Sources& from, const fs::path& at)>;

// Counts matches that do not overlap: "ab" in "abab" is found at 0, then from 2 on at 2, then no
// more, which gives 2. `what` must not be empty, as the search would then stay in place for good.
int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The three jobs call the library and not run_init, for two reasons: their raw results are
// compared, and two threads could not each hold a capture of stdout.
int set_up(const Sources&, const fs::path& at) { return init(std::nullopt, at, false, false, false, few_certs()); }
int set_up_with_ca(const Sources& from, const fs::path& at) {
  return init(from.certs, at, false, false, false, few_certs());
}
// The manifest brings the config folder alone. No setting is marked, so the old root's values
// stay.
int migrate(const Sources& from, const fs::path& at) {
  return migrate_from(from.old_root, at, {"config"}, {}, few_certs());
}

struct RunsAtOnce {
  std::string name;
  std::array<Run, 2> runs;
  // Listed in ascending order, because the test sorts what the runs returned. {-1, 0} says that
  // one run made the root and the other found it made, whichever thread won.
  std::vector<int> results;  // of the two runs, in order
  bool with_ca;              // the root ends with the CA of Sources::certs
  // The second run starts this much after the first, so that the first
  // mostly takes the lock first; either order must leave a sound root.
  std::chrono::milliseconds stagger{0};
};
void PrintTo(const RunsAtOnce& c, std::ostream* os) { *os << c.name; }

class TwoJobsAtOnce : public InitRoot, public ::testing::WithParamInterface<RunsAtOnce> {};

// Two jobs on one fresh root, started together on two threads: the lock
// makes them take turns, so the root ends with one CA and the certificates
// it signed, and the later job finds the root the earlier one made.
TEST_P(TwoJobsAtOnce, LeaveOneCaWithTheCertificatesItSigned) {
  const RunsAtOnce& c = GetParam();
  const Sources from{dir_.path() / "certs", dir_.path() / "old"};
  const ssl::CrtAndKey ca = ssl::make_ca_cert_pem();
  write_pem(from.certs / "private_ca.crt", ca.first);
  write_pem(from.certs / "private_ca.key", ca.second);
  // Gives the migration a config.yaml to bring over; without one it would end in a ValueError.
  util::create_default_ruvo_config(from.old_root);
  // Each round takes a fresh root, since on a finished one neither run would have anything to set
  // up. Repeating gives the threads several chances to meet in another order.
  for (int round = 0; round < 3; ++round) {
    const fs::path at = root("round" + std::to_string(round));
    // A run that throws leaves its 1 behind, and 1 is also a migration's success, so the errors
    // are collected and checked separately.
    std::array<int, 2> results{1, 1};
    std::array<std::string, 2> failures;
    std::latch start(2);
    const auto run = [&](int which) {
      // Holds each thread until both are running. Without it the first could be well ahead before
      // the second is created.
      start.arrive_and_wait();
      if (which == 1) std::this_thread::sleep_for(c.stagger);
      try {
        // Each thread writes to its own slot, and the slots are read after both joins, so they
        // need no lock.
        results[which] = c.runs[which](from, at);
      } catch (const std::exception& error) {
        // An exception that left the thread's function would end the whole test program through
        // std::terminate.
        failures[which] = error.what();
      }
    };
    ::testing::internal::CaptureStdout();
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(failures, ::testing::Each(IsEmpty())) << at;
    // Which thread takes the lock first is not fixed, so the results are compared without regard
    // to the thread they came from.
    std::sort(results.begin(), results.end());
    EXPECT_THAT(results, ::testing::ElementsAreArray(c.results)) << at;
    EXPECT_THAT(test::unverified_certificates(at), IsEmpty()) << at;
    // Each CA is made once: the later job found it. Where both jobs bring a
    // CA, the one that takes the lock first may find the other's fresh root
    // folder, install its CA there and leave nothing to be made.
    const int private_cas_made = occurrences(output, "Can't find private CA");
    if (c.with_ca) {
      EXPECT_LE(private_cas_made, 1) << at;
    } else {
      EXPECT_EQ(private_cas_made, 1) << at;
    }
    // Exactly one even where a CA is brought along: Sources::certs holds the private pair alone,
    // so the network CA's files still have to be put in place by one of the jobs.
    EXPECT_EQ(occurrences(output, "Can't find network CA"), 1) << at;
    if (c.with_ca) {
      EXPECT_EQ(read_file(ca_dir(at) / "private_ca.crt"), read_file(from.certs / "private_ca.crt")) << at;
    }
    EXPECT_THAT(test::install_leftovers(at), IsEmpty()) << at;
    EXPECT_EQ(test::stamped_version(at / "db" / "blockchain_v2_mainnet.sqlite"), 2) << at;
  }
}

// Two installations both return 0, as the later one installs the same CA again. A migration
// returns 1 and makes no database, so a set-up after it still has work and returns 0; a set-up
// before it returns 0 as well. That gives {0, 1} in either order.
INSTANTIATE_TEST_SUITE_P(Runs, TwoJobsAtOnce,
                         ::testing::Values(RunsAtOnce{"set_up", {set_up, set_up}, {-1, 0}, false},
                                           RunsAtOnce{"set_up_with_a_ca", {set_up_with_ca, set_up_with_ca}, {0, 0}, true},
                                           RunsAtOnce{"migration_and_set_up", {migrate, set_up}, {0, 1}, false,
                                                      std::chrono::milliseconds(50)}),
                         [](const auto& info) { return info.param.name; });

// ---- Certificates that do not belong to their CA -------------------------------------

struct Mismatch {
  std::string name;
  // Spoils the set-up root at `root`.
  std::function<void(const fs::path& root)> spoil;
  int result;  // 0: the root is finished; -1: it is reported and left as it is
  // The line that says what was found.
  std::function<std::string(const fs::path& root)> line;
};
void PrintTo(const Mismatch& c, std::ostream* os) { *os << c.name; }

fs::path node_file(const fs::path& root, const std::string& node, const std::string& file) {
  return root / "config" / "ssl" / node / file;
}
fs::path ca_file(const fs::path& root, const std::string& file) { return root / "config" / "ssl" / "ca" / file; }
// NetworkCaPaths holds its path relative to a root, so it is joined to the root here. This is the
// file that config/ssl/ca/ruvo_ca.crt is expected to be a copy of.
fs::path network_ca_file(const fs::path& root) { return root / ssl::NetworkCaPaths{}.crt; }

// Puts a new CA's pair at `crt` and `key`.
void write_other_ca(const fs::path& crt, const fs::path& key) {
  // Certificate and key come from one call and so belong together: the pair is sound in itself and
  // merely a stranger to the root.
  const ssl::CrtAndKey other = ssl::make_ca_cert_pem();
  write_pem(crt, other.first);
  write_pem(key, other.second);
}

// The line of a pair that is made again.
std::string remade(const fs::path& crt, const std::string& why) {
  // Has to match the printed line word for word, since the test compares whole lines.
  return "Making " + crt.string() + " and its key again: " + why;
}

class InitMismatchedCertificates : public InitRoot, public ::testing::WithParamInterface<Mismatch> {};

// The check of a set-up root looks at what the certificates are, not only
// at which files are there: a pair its CA did not sign is made again from
// the root's CA; a CA that cannot sign is reported, and nothing changes.
TEST_P(InitMismatchedCertificates, AreMadeAgainOrReported) {
  const Mismatch& c = GetParam();
  RuvoInitOptions options;
  options.should_check_keys = false;
  options.ssl_options = few_certs();
  // The public node adds a pair signed by the network CA, which the cases about that CA and the
  // case that borrows a foreign key depend on.
  options.ssl_options.public_node_names = {"introducer"};
  ::testing::internal::CaptureStdout();
  const int made = ruvo_init(root(), options);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(made, 0);
  c.spoil(root());
  // Read after the spoiling, so the check below asks that the run keeps the CA it found, including
  // one that was just swapped in.
  const std::string ca = read_file(ca_file(root(), "private_ca.crt"));
  const std::string node = read_file(node_file(root(), "harvester", "private_harvester.crt"));

  ::testing::internal::CaptureStdout();
  const int result = ruvo_init(root(), options);
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(result, c.result);
  EXPECT_THAT(lines, Contains(c.line(root())));
  EXPECT_EQ(read_file(ca_file(root(), "private_ca.crt")), ca);
  if (c.result == 0) {
    EXPECT_THAT(test::unverified_certificates(root()), IsEmpty());
    ::testing::internal::CaptureStdout();
    // Another run with the same options must find nothing to repair; -1 shows that the new pairs
    // pass the check that rejected the old ones.
    const int again = ruvo_init(root(), options);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(again, -1);
  } else {
    // Compared in this branch alone, because a successful repair may have made this very pair
    // again.
    EXPECT_EQ(read_file(node_file(root(), "harvester", "private_harvester.crt")), node);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitMismatchedCertificates,
    ::testing::Values(
        Mismatch{"private_ca_replaced_after_the_nodes_were_signed",
                 [](const fs::path& root) {
                   // Both halves are replaced, so the new CA can sign. The fault then lies with
                   // the harvester's certificate, which still carries the old CA's signature.
                   write_other_ca(ca_file(root, "private_ca.crt"), ca_file(root, "private_ca.key"));
                 },
                 0,
                 [](const fs::path& root) {
                   return remade(node_file(root, "harvester", "private_harvester.crt"),
                                 "the private CA " + ca_file(root, "private_ca.crt").string() + " did not sign it");
                 }},
        Mismatch{"node_key_of_another_pair",
                 [](const fs::path& root) {
                   // The introducer's key is a valid key, so the mismatch shows when it is
                   // compared with the certificate and not when it is read.
                   write_file(node_file(root, "harvester", "private_harvester.key"),
                              read_file(node_file(root, "introducer", "public_introducer.key")));
                 },
                 0,
                 [](const fs::path& root) {
                   return remade(node_file(root, "harvester", "private_harvester.crt"),
                                 "its key " + node_file(root, "harvester", "private_harvester.key").string() +
                                     " does not belong to it");
                 }},
        Mismatch{"public_pair_signed_by_the_private_ca",
                 [](const fs::path& root) {
                   // Both halves are copied, so key and certificate still fit each other. What is
                   // wrong is the signer: a public node's pair has to come from the network CA.
                   for (const std::string ext : {".crt", ".key"})
                     write_file(node_file(root, "introducer", "public_introducer" + ext),
                                read_file(node_file(root, "harvester", "private_harvester" + ext)));
                 },
                 0,
                 [](const fs::path& root) {
                   return remade(node_file(root, "introducer", "public_introducer.crt"),
                                 "the network CA " + network_ca_file(root).string() + " did not sign it");
                 }},
        Mismatch{"network_ca_copy_of_another_ca",
                 [](const fs::path& root) { write_other_ca(ca_file(root, "ruvo_ca.crt"), ca_file(root, "ruvo_ca.key")); },
                 0,
                 [](const fs::path& root) {
                   // The reason differs from that of a node pair: this certificate is compared
                   // with the network CA's own file and not checked for a signature.
                   return remade(ca_file(root, "ruvo_ca.crt"),
                                 "it is no copy of the network CA " + network_ca_file(root).string());
                 }},
        Mismatch{"private_ca_key_of_another_ca",
                 [](const fs::path& root) { write_pem(ca_file(root, "private_ca.key"), ssl::make_ca_cert_pem().second); },
                 -1,
                 [](const fs::path& root) {
                   // Only the key was replaced, so the certificate still matches the node pairs
                   // but nothing new can be signed with it. A new CA would discard what the root
                   // holds, so the choice is left to the user.
                   return "** The private CA " + ca_file(root, "private_ca.crt").string() +
                          " cannot sign certificates: its key does not belong to its certificate. " + root.string() +
                          " is left as it is: install a CA with init --create-certs, or remove private_ca.crt and "
                          "private_ca.key to have a new one made **";
                 }}),
    [](const auto& info) { return info.param.name; });

// ---- Copies and migration ---------------------------------------------------------

TEST_F(InitRoot, CertFilesAreCopiedCertificatesFirstAndNothingElse) {
  const fs::path from = dir_.path() / "from";
  // The folder holds one file of each kind that matters here: a key, a certificate, a file with
  // another ending, and a certificate one level down.
  write_file(from / "b.key", "key");
  write_file(from / "a.crt", "crt");
  write_file(from / "notes.txt", "text");
  write_file(from / "sub" / "c.crt", "nested");
  ::testing::internal::CaptureStdout();
  copy_cert_files(from, dir_.path() / "to");
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  // The printed lines are compared as a whole, so a copy of the note or of the nested certificate
  // would show here as an extra line.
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
  // The destination already has this file with other text, so the copy has to replace it.
  write_file(dir_.path() / "to" / "config" / "config.yaml", "old: 1\n");
  ::testing::internal::CaptureStdout();
  copy_files_rec(from, dir_.path() / "to");
  // A missing source must not leave an empty destination folder behind either.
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
  // The folder x does not exist, so the two paths can be found equal only after ".." has been
  // worked out; comparing their text would not do.
  EXPECT_EQ(migrate_from(root("a"), root("a") / "x" / "..", {"config"}, {}), 1);
  // The missing old root gives 0, which is how a caller tells it from the 1 of a finished
  // migration or of equal roots.
  EXPECT_EQ(migrate_from(root("missing"), root("a"), {"config"}, {}), 0);
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "same as new path, exiting",
                       root("missing").string() + " not found - this is ok if you did not install this version"}));
  // Nothing at all was made in the new root, not even a lock file, so both answers are given
  // before the configuration lock is taken.
  EXPECT_TRUE(fs::is_empty(root("a")));
}

TEST_F(InitRoot, MigrationBetweenNestedRootsIsRefused) {
  fs::create_directories(root("a") / "inner");
  // Refused in both directions: whichever root lies inside the other, the copy would have its
  // source and its destination in one tree.
  EXPECT_THROW(migrate_from(root("a"), root("a") / "inner", {"config"}, {}), ruvo::ValueError);
  EXPECT_THROW(migrate_from(root("a") / "inner", root("a"), {"config"}, {}), ruvo::ValueError);
  EXPECT_TRUE(fs::is_empty(root("a") / "inner"));
}

TEST_F(InitRoot, MigrationCopiesMergesAndMakesCertificates) {
  // An old configuration with few settings. `custom` and `old_only` are keys that the template
  // does not have, so they show what happens to values the merge can take from one side alone.
  write_file(root("old") / "config" / "config.yaml",
             "selected_network: mainnet\nlogging:\n  log_level: DEBUG\n  custom: 1\n"
             "harvester:\n  num_threads: 4\nold_only: true\n");
  write_file(root("old") / "wallet" / "note", "kept");
  ::testing::internal::CaptureStdout();
  // The entry "absent" is in no root and is passed over. "logging.log_level" marks one key and
  // "logging" then the whole section, and the wider mark wins: the section comes from the template
  // and `custom` goes with the old one. "old_only" is marked and unknown to the template, so it is
  // dropped.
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
  // A section that the old file did not have at all.
  EXPECT_TRUE(config["full_node"].IsMap());
  EXPECT_EQ(read_file(root("new") / "wallet" / "note"), "kept");
  EXPECT_TRUE(fs::is_regular_file(ca_dir(root("new")) / "private_ca.key"));
}

// A set-up that finds the root's lock held (another run, perhaps stopped)
// says once what it waits for, waits on and then finishes the root.
TEST_F(InitRoot, ASetUpKeptWaitingByAHeldLockSaysWhatItWaitsFor) {
  // Stands for another run. It is taken before the second thread starts, so that thread is certain
  // to find the lock held; the optional lets the test release it at a chosen moment.
  std::optional<util::Lockfile> held(util::lock_config(root(), "config.yaml"));
  std::promise<void> waiting;
  int notices = 0;
  // The hook runs on the second thread and uses locals of this test by reference. The count guards
  // the promise, as a second set_value would throw.
  detail::set_step_hook([&](std::string_view step) {
    if (step == "waiting" && ++notices == 1) waiting.set_value();
  });
  int code = 1;
  ::testing::internal::CaptureStdout();
  std::thread second([&] {
    // The driver is called directly because this test already holds the capture that run_init
    // would try to open.
    code = run_setup_driver({"--root-path", root().string(), "init", "--only-node-certs", "harvester", "--no-check-keys"});
  });
  // The limit turns a missing notice into a failed check instead of a test that hangs. The result
  // is kept and checked after the join, so that no early exit can leave the thread running.
  const bool told = waiting.get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  held.reset();  // the other run ends
  second.join();
  // Cleared before the locals that the hook refers to go out of scope; a later set-up would
  // otherwise call into them.
  detail::set_step_hook({});
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(told);
  // Read after the join, so the second thread's writes are complete and visible here.
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "waiting for another set-up of " + root().string() + " to finish"),
            1);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::is_regular_file(root() / "config" / "config.yaml"));
}

// The old root's lock files stay behind: a copy over the new root's
// config.yaml.lock, which the migration holds, would let a set-up beside it
// take that lock too.
TEST_F(InitRoot, MigrationLeavesTheOldRootsLockFilesBehind) {
  util::create_default_ruvo_config(root("old"));
  // The text tells a copied lock file from the empty one that the migration makes for itself.
  write_file(root("old") / "config" / "config.yaml.lock", "old lock");
  write_file(root("old") / "wallet" / "keyring.yaml.lock", "old lock");
  write_file(root("old") / "wallet" / "note", "kept");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(migrate_from(root("old"), root("new"), {"config", "wallet"}, {}, few_certs()), 1);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(root("new") / "config" / "config.yaml.lock"), "");  // the lock the migration made and held
  EXPECT_FALSE(fs::exists(root("new") / "wallet" / "keyring.yaml.lock"));
  EXPECT_EQ(read_file(root("new") / "wallet" / "note"), "kept");
  // The copy prints each destination path on a line of its own, so a lock file that was copied and
  // later removed would still show up here.
  EXPECT_EQ(output.find(".lock\n"), std::string::npos) << output;
}

TEST_F(InitRoot, MigrationWithoutConfigRaisesAfterTheCopies) {
  write_file(root("old") / "wallet" / "note", "kept");
  ::testing::internal::CaptureStdout();
  // The wallet folder is in the manifest but config is not, so the settings merge has no file to
  // work on.
  EXPECT_THROW(migrate_from(root("old"), root("new"), {"wallet"}, {}, few_certs()), ruvo::ValueError);
  ::testing::internal::GetCapturedStdout();
  // The copies made before the error stay in the new root; they are not taken back.
  EXPECT_EQ(read_file(root("new") / "wallet" / "note"), "kept");
}

// ---- The settings merge --------------------------------------------------------------

struct MergeCase {
  std::string name;
  std::string updated;
  std::string default_config;
  // The marks mirror the shape of the settings: an empty text or another text at a key marks it,
  // and a mapping leads to marks further down.
  std::string marks;
  std::string expected;  // empty: a TypeError
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class SettingsMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(SettingsMerge, GivesTheTablesOutcome) {
  const MergeCase& c = GetParam();
  // The merge works in place, so the node is kept in a variable to be looked at afterwards.
  YAML::Node updated = YAML::Load(c.updated);
  if (c.expected.empty()) {
    EXPECT_THROW(dict_add_new_default(updated, YAML::Load(c.default_config), YAML::Load(c.marks)), ruvo::TypeError);
    return;
  }
  dict_add_new_default(updated, YAML::Load(c.default_config), YAML::Load(c.marks));
  // Both sides go through the same dump and are compared as the text that config.yaml would hold,
  // so a failure shows the two configurations.
  EXPECT_EQ(util::dump_config_yaml(updated), util::dump_config_yaml(YAML::Load(c.expected)));
}

// Where the template has a marked key, both kinds of mark take its value. Where it lacks the key,
// an empty text removes it and another text keeps it. In "nested_mark" x is marked and goes from 1
// to the template's 2, while its unmarked neighbour y stays 1. The last case has no expected text,
// as a template mapping cannot be merged into the plain value 5.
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
