// First-run set-up and CA installation killed (SIGKILL) after each of
// their steps, in a child process: the next run finishes the root.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "ruvo/cmds/init_funcs.hpp"
#include "ruvo/cmds/init_test_support.hpp"
#include "support/file_text.hpp"
#include "support/posix_fixtures.hpp"
#include "support/test_paths.hpp"

namespace ruvo::cmds {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;

using quorvex::test::lines_of;
using quorvex::test::read_file;

// The node names given here decide which pairs the tests below look for by path, and each further
// name costs one more key pair in each set-up. With the key check off, the result does not depend
// on what a keychain holds.
RuvoInitOptions quick_options(bool testnet = false) {
  RuvoInitOptions options;
  options.should_check_keys = false;
  options.testnet = testnet;
  options.ssl_options.private_node_names = {"harvester", "wallet"};
  options.ssl_options.public_node_names = {"introducer"};
  return options;
}

// Runs `work` in a child whose output goes nowhere and which is killed
// with SIGKILL when the set-up reports `step` done; true when it was.
bool killed_after(std::string_view step, const std::function<void()>& work) {
  const pid_t child = quorvex::test::start_child([&] {
    // The child's progress lines would otherwise mix with the test's own output. A failed open
    // just leaves them visible and does not change the result.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    detail::set_step_hook([step](std::string_view done) {
      // SIGKILL cannot be caught, so no destructor, catch block or exit handler of the child runs
      // and the root stays on disk just as that step left it.
      if (done == step) ::kill(::getpid(), SIGKILL);
    });
    work();
    // Reached when `step` was not reported. The child then ends without the signal and the caller
    // gets false, so a misspelled step name fails the caller's ASSERT_TRUE instead of passing
    // unnoticed.
    return 0;
  });
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> captured(const std::function<void()>& work) {
  ::testing::internal::CaptureStdout();
  // googletest allows one capture of stdout at a time, so the capture has to end before the
  // exception goes on, or the next CaptureStdout would abort the test program.
  try {
    work();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return lines_of(::testing::internal::GetCapturedStdout());
}

struct KillCase {
  std::string step;
  bool testnet;
  int rerun_result;  // 0: the rerun finished the root; -1: it was set up already
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.step; }

class InitKilled : public ::testing::TestWithParam<KillCase> {
 protected:
  quorvex::test::TempDir dir_;
};

TEST_P(InitKilled, NextRunFinishesTheRoot) {
  const KillCase& c = GetParam();
  const fs::path root = dir_.path() / "root";
  const RuvoInitOptions options = quick_options(c.testnet);
  ASSERT_TRUE(killed_after(c.step, [&] { ruvo_init(root, options); }));
  ASSERT_TRUE(fs::exists(root / "config" / "config.yaml"));

  // Starts at 1, which no case expects, so the checks below cannot pass on a leftover value.
  int result = 1;
  const auto lines = captured([&] { result = ruvo_init(root, options); });
  EXPECT_EQ(result, c.rerun_result);
  const std::string network = c.testnet ? "testnet11" : "mainnet";
  EXPECT_EQ(YAML::LoadFile((root / "config" / "config.yaml").string())["selected_network"].as<std::string>(), network);
  // The file name carries the network, so the testnet case finds its record in
  // blockchain_v2_testnet11.sqlite and the others in blockchain_v2_mainnet.sqlite.
  EXPECT_EQ(test::stamped_version(root / "db" / ("blockchain_v2_" + network + ".sqlite")), 2);
  for (const char* pair : {"ca/private_ca", "ca/ruvo_ca", "harvester/private_harvester", "wallet/private_wallet",
                           "introducer/public_introducer"}) {
    EXPECT_TRUE(fs::is_regular_file(root / "config/ssl" / (std::string(pair) + ".crt"))) << pair;
    EXPECT_TRUE(fs::is_regular_file(root / "config/ssl" / (std::string(pair) + ".key"))) << pair;
  }
  EXPECT_THAT(test::unverified_certificates(root), IsEmpty());

  // The third run leaves `testnet` out even for the testnet case: with no switch asked for, a
  // complete root must answer -1 and say that nothing was done.
  const auto again = captured([&] { result = ruvo_init(root, quick_options()); });
  EXPECT_EQ(result, -1);
  EXPECT_THAT(again, Contains(root.string() + " already exists, no migration action taken"));
}

// A kill before the database is stamped leaves work for the rerun, hence 0; after "database"
// nothing is left, hence -1. The "network" step is reported with testnet alone. The "keys" case
// relies on that step being reported although quick_options turns the key check off.
INSTANTIATE_TEST_SUITE_P(Steps, InitKilled,
                         ::testing::Values(KillCase{"config", false, 0}, KillCase{"network", true, 0},
                                           KillCase{"certificates", false, 0}, KillCase{"keys", false, 0},
                                           KillCase{"database", false, -1}),
                         [](const auto& info) { return info.param.step; });

// `name` is kept apart from `step` because a googletest parameter name may not contain a space:
// the step "set aside" runs as "set_aside".
struct InstallKillCase {
  std::string name;
  std::string step;
  bool new_ca_in_place;  // after the next run
};
void PrintTo(const InstallKillCase& c, std::ostream* os) { *os << c.name; }

class CaInstallKilled : public ::testing::TestWithParam<InstallKillCase> {
 protected:
  quorvex::test::TempDir dir_;
};

// A killed installation leaves the root with one whole config/ssl: the old
// one, or the new one once it took its place; the next run removes the
// staging and set-aside folders (the old CA's private key among them).
TEST_P(CaInstallKilled, NextRunLeavesOneWholeCa) {
  const InstallKillCase& c = GetParam();
  const fs::path root = dir_.path() / "root";
  // A second complete root serves as the source of a CA that is valid but differs from the one in
  // `root`.
  const fs::path source = dir_.path() / "source";
  int result = 1;
  captured([&] { result = ruvo_init(source, quick_options()); });
  ASSERT_EQ(result, 0);
  captured([&] { result = ruvo_init(root, quick_options()); });
  ASSERT_EQ(result, 0);
  const std::string old_ca = read_file(root / "config/ssl/ca/private_ca.crt");
  const std::string new_ca = read_file(source / "config/ssl/ca/private_ca.crt");
  const fs::path certs = source / "config/ssl/ca";
  const auto ssl_options = quick_options().ssl_options;
  ASSERT_TRUE(killed_after(c.step, [&] { init(certs, root, false, false, false, ssl_options); }));

  // A plain set-up does the recovery. It still returns -1, since the root has its configuration,
  // certificates and database once one config/ssl is back in place.
  const auto lines = captured([&] { result = ruvo_init(root, quick_options()); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(read_file(root / "config/ssl/ca/private_ca.crt"), c.new_ca_in_place ? new_ca : old_ca);
  EXPECT_THAT(test::unverified_certificates(root), IsEmpty());
  EXPECT_THAT(test::install_leftovers(root), IsEmpty());

  // The installation itself runs through on the recovered root.
  captured([&] { result = init(certs, root, false, false, false, ssl_options); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file(root / "config/ssl/ca/private_ca.crt"), new_ca);
  EXPECT_THAT(test::unverified_certificates(root), IsEmpty());
  EXPECT_THAT(test::install_leftovers(root), IsEmpty());
}

// After "staged" the old folder is still in place, and after "set aside" neither folder is, so in
// both cases the old CA must come back. After "swapped" the new one already stands there and
// stays.
INSTANTIATE_TEST_SUITE_P(Steps, CaInstallKilled,
                         ::testing::Values(InstallKillCase{"staged", "staged", false},
                                           InstallKillCase{"set_aside", "set aside", false},
                                           InstallKillCase{"swapped", "swapped", true}),
                         [](const auto& info) { return info.param.name; });

// The staging copy of config/ssl keeps symbolic links as links: a linked
// file or folder there is still in place after the installation.
TEST(CaInstall, LinksUnderTheSslFolderSurvive) {
  quorvex::test::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path source = dir.path() / "source";
  int result = 1;
  captured([&] { result = ruvo_init(source, quick_options()); });
  ASSERT_EQ(result, 0);
  captured([&] { result = ruvo_init(root, quick_options()); });
  ASSERT_EQ(result, 0);
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "bundle");
  std::ofstream(outside / "chain.pem") << "chain";
  std::ofstream(outside / "bundle" / "notes.txt") << "notes";
  const fs::path ssl_dir = root / "config/ssl";
  fs::create_symlink(outside / "chain.pem", ssl_dir / "harvester" / "chain.pem");
  fs::create_directory_symlink(outside / "bundle", ssl_dir / "bundle");
  // The target is relative, so it resolves inside harvester to the link made above. The check
  // below wants the stored text "chain.pem" unchanged, not a path that was resolved while staging.
  fs::create_symlink("chain.pem", ssl_dir / "harvester" / "relative.pem");

  captured([&] {
    result = init(source / "config/ssl/ca", root, false, false, false, quick_options().ssl_options);
  });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(read_file(ssl_dir / "ca/private_ca.crt"), read_file(source / "config/ssl/ca/private_ca.crt"));
  EXPECT_TRUE(fs::is_symlink(ssl_dir / "harvester" / "chain.pem"));
  EXPECT_EQ(fs::read_symlink(ssl_dir / "harvester" / "chain.pem"), outside / "chain.pem");
  EXPECT_EQ(fs::read_symlink(ssl_dir / "harvester" / "relative.pem"), "chain.pem");
  EXPECT_TRUE(fs::is_symlink(ssl_dir / "bundle"));
  // Reading through the folder link must still reach the file outside, and the outside file itself
  // must keep its text.
  EXPECT_EQ(read_file(ssl_dir / "bundle" / "notes.txt"), "notes");
  EXPECT_EQ(read_file(outside / "chain.pem"), "chain");
  EXPECT_THAT(test::unverified_certificates(root), IsEmpty());
}

}  // namespace
}  // namespace ruvo::cmds
