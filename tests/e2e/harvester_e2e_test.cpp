// The service program in harvester mode, started as a real process against
// the pool double on loopback with two small plots: login, plot-list sync,
// proofs for signage points, farming reports, signatures, plot requests, a
// reconnect after the pool drops the link, the launch lock, the token from
// standard input, a root folder without config.yaml, non-ASCII root and
// plot folder names, and one plot folder listed in two letter cases.

#include <cctype>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"
#include "support/pool_double/test_keys.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class HarvesterEndToEnd : public ::testing::Test, protected HarvesterFixture {
 protected:
  static void SetUpTestSuite() { (void)shared_test_plots(); }

  bool synced(std::size_t plots, int syncs = 1) {
    return pool().completed_syncs() >= syncs && pool().synced_plots().size() == plots;
  }

  // Sends signage points until one brings a proof (at most `attempts`);
  // every farming report must arrive.
  void farm_until_a_proof(int attempts = 20) {
    for (int i = 0; i < attempts && pool().verified_proofs() == 0; ++i) {
      const auto signage_point = pool().make_signage_point();
      ASSERT_TRUE(run_operation(pool().send_signage_point(signage_point), 5s).value_or(false));
      ASSERT_TRUE(run_until([&] { return pool().signage_points().back().farming_info.has_value(); }, 30s))
          << "no farming report for a signage point";
    }
  }

  // Ends the harvester as the user interface does: from outside.
  static void end(ChildProcess& harvester) {
    harvester.send_signal(SIGTERM);
    EXPECT_TRUE(harvester.wait_for_exit(20s).has_value());
  }
};

TEST_F(HarvesterEndToEnd, LogsInSyncsItsPlotsAndAnswersSignagePoints) {
  write_config();
  auto harvester = start_harvester();
  ASSERT_TRUE(run_until([&] { return !pool().logins().empty(); }, 60s)) << harvester->standard_error();
  const auto& login = pool().logins().front();
  EXPECT_EQ(login.username, "member");
  EXPECT_EQ(login.token.reveal(), "api-key-of-member");
  EXPECT_EQ(login.node_type.value(), 2);  // HARVESTER
  EXPECT_EQ(login.network_id, "mainnet");

  ASSERT_TRUE(run_until([&] { return synced(2); }, 60s)) << harvester->standard_error();
  for (const auto& file : shared_test_plots().files) {
    ASSERT_EQ(pool().synced_plots().count(reported_path(file)), 1u) << file;
    EXPECT_EQ(pool().synced_plots().at(reported_path(file)).size.value(), 18);
  }

  farm_until_a_proof();
  ASSERT_GE(pool().verified_proofs(), 1);
  for (const auto& record : pool().signage_points()) {
    const auto& info = *record.farming_info;
    EXPECT_EQ(info.total_plots.value(), 2u);
    EXPECT_EQ(info.passed.value(), 2u);  // no filter bits: every plot passes
    EXPECT_EQ(info.proofs.value(), record.proofs.size());
    for (const auto& proof : record.proofs) EXPECT_TRUE(proof.verified) << proof.failure;
  }

  // A filter that no plot is likely to pass still gets its report.
  const auto strict = pool().make_signage_point(32);
  ASSERT_TRUE(run_operation(pool().send_signage_point(strict), 5s).value_or(false));
  ASSERT_TRUE(run_until([&] { return pool().signage_points().back().farming_info.has_value(); }, 30s));
  EXPECT_EQ(pool().signage_points().back().farming_info->total_plots.value(), 2u);

  // Signatures of the plot that made the first proof.
  const ReceivedProof* proof = nullptr;
  for (const auto& record : pool().signage_points())
    for (const auto& candidate : record.proofs)
      if (proof == nullptr && candidate.verified) proof = &candidate;
  ASSERT_NE(proof, nullptr);
  const std::vector<qvrx_rs::bytes32> messages = {qvrx_rs::bytes32::from_hexstr(std::string(64, '1')),
                                                  qvrx_rs::bytes32::from_hexstr(std::string(64, '2'))};
  const auto signatures = run_operation(pool().request_signatures(*proof, messages, 20s), 30s);
  ASSERT_TRUE(signatures.has_value() && signatures->has_value());
  EXPECT_TRUE((*signatures)->local_key_known);
  EXPECT_TRUE((*signatures)->plot_key_matches);
  EXPECT_TRUE((*signatures)->shares_add_up);
  EXPECT_EQ((*signatures)->response.farmer_pk, test_farmer_public_key());

  const auto plots = run_operation(pool().request_plots(20s), 30s);
  ASSERT_TRUE(plots.has_value() && plots->has_value());
  EXPECT_EQ((*plots)->plots.size(), 2u);
  EXPECT_TRUE((*plots)->failed_to_open_filenames.empty());

  EXPECT_TRUE(harvester->running());
  end(*harvester);
  const std::string log = harvester->standard_error();
  EXPECT_THAT(log, HasSubstr("Found "));
  EXPECT_THAT(log, Not(HasSubstr("api-key-of-member")));
}

TEST_F(HarvesterEndToEnd, ReconnectsAfterThePoolDropsTheLink) {
  write_config();
  auto harvester = start_harvester();
  ASSERT_TRUE(run_until([&] { return synced(2); }, 60s)) << harvester->standard_error();
  ASSERT_TRUE(run_operation([&]() -> boost::asio::awaitable<bool> {
                co_await pool().drop_link();
                co_return true;
              }(),
                            10s)
                  .value_or(false));
  // The connect task tries again 3 s after each pass.
  ASSERT_TRUE(run_until([&] { return pool().logins().size() == 2; }, 30s)) << harvester->standard_error();
  ASSERT_TRUE(run_until([&] { return synced(2, 2); }, 60s)) << harvester->standard_error();
  farm_until_a_proof();
  EXPECT_GE(pool().verified_proofs(), 1);
  end(*harvester);
}

TEST_F(HarvesterEndToEnd, ASecondHarvesterOnTheSameRootExits) {
  write_config();
  auto first = start_harvester();
  ASSERT_TRUE(run_until([&] { return !pool().logins().empty(); }, 60s)) << first->standard_error();
  auto second = start_harvester();
  std::optional<int> status;
  ASSERT_TRUE(run_until([&] { return (status = second->exit_status()).has_value(); }, 30s));
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(second->standard_error(), HasSubstr("Quorvex: already running"));
  EXPECT_TRUE(first->running());
  EXPECT_EQ(pool().logins().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(root() / "Quorvex.lock"));
  end(*first);
}

TEST_F(HarvesterEndToEnd, TheTokenCanComeFromStandardInput) {
  write_config();
  // Log mode 30: everything into info.log, where the token must not appear.
  auto harvester = start_harvester("-", "30", std::string("token-from-stdin\n"));
  ASSERT_TRUE(run_until([&] { return !pool().logins().empty(); }, 60s)) << harvester->standard_error();
  EXPECT_EQ(pool().logins().front().token.reveal(), "token-from-stdin");
  EXPECT_THAT(harvester->shown_command_line(), Not(HasSubstr("token-from-stdin")));
  ASSERT_TRUE(run_until([&] { return synced(2); }, 60s));
  end(*harvester);
  const std::string log = read_text_file(root() / "info.log");
  EXPECT_THAT(log, HasSubstr("Quorvex"));
  EXPECT_THAT(log, Not(HasSubstr("token-from-stdin")));
}

TEST_F(HarvesterEndToEnd, NoConfigFileMeansNoPlotsYet) {
  auto harvester = start_harvester();
  ASSERT_TRUE(run_until([&] { return !pool().logins().empty(); }, 60s)) << harvester->standard_error();
  ASSERT_TRUE(run_until([&] { return synced(0); }, 60s)) << harvester->standard_error();
  const auto signage_point = pool().make_signage_point();
  ASSERT_TRUE(run_operation(pool().send_signage_point(signage_point), 5s).value_or(false));
  ASSERT_TRUE(run_until([&] { return pool().signage_points().back().farming_info.has_value(); }, 30s));
  EXPECT_EQ(pool().signage_points().back().farming_info->total_plots.value(), 0u);
  EXPECT_TRUE(harvester->running());
  end(*harvester);
  const std::string log = harvester->standard_error();
  std::size_t mentions = 0;
  for (std::size_t at = log.find("No config.yaml"); at != std::string::npos; at = log.find("No config.yaml", at + 1))
    ++mentions;
  EXPECT_EQ(mentions, 1u) << log;
}

// A member's profile folder and a plot folder with letters outside ASCII
// (the folders' names in UTF-8, written with escapes): the root folder,
// its log and lock files and the plots are found where they are, and the
// plots farm.
TEST_F(HarvesterEndToEnd, FarmsWithNonAsciiRootAndPlotFolders) {
  TempDir base;
  const std::filesystem::path profile = base.path() / std::filesystem::path(u8"J\u00fcrgen");
  const std::filesystem::path plots = base.path() / std::filesystem::path(u8"pl\u00f6ts-\u00e4\u20ac");
  std::filesystem::create_directories(plots);
  std::vector<std::filesystem::path> copies;
  for (const auto& file : shared_test_plots().files) {
    copies.push_back(plots / file.filename());
    std::filesystem::copy_file(file, copies.back());
  }
  use_appdata(profile);
  write_config(std::vector<std::string>{plots.string()});
  // Log mode 30: the log goes to info.log in the root folder.
  auto harvester = start_harvester("api-key-of-member", "30");
  ASSERT_TRUE(run_until([&] { return !pool().logins().empty(); }, 60s))
      << harvester->standard_error() << read_text_file(root() / "info.log");
  ASSERT_TRUE(run_until([&] { return synced(2); }, 60s)) << read_text_file(root() / "info.log");
  for (const auto& file : copies) EXPECT_EQ(pool().synced_plots().count(reported_path(file)), 1u) << file;
  farm_until_a_proof();
  ASSERT_GE(pool().verified_proofs(), 1);
  // The proof names its plot by path: the signatures for it find the plot.
  const ReceivedProof* proof = nullptr;
  for (const auto& record : pool().signage_points())
    for (const auto& candidate : record.proofs)
      if (proof == nullptr && candidate.verified) proof = &candidate;
  ASSERT_NE(proof, nullptr);
  const std::vector<qvrx_rs::bytes32> messages = {qvrx_rs::bytes32::from_hexstr(std::string(64, '3'))};
  const auto signatures = run_operation(pool().request_signatures(*proof, messages, 20s), 30s);
  ASSERT_TRUE(signatures.has_value() && signatures->has_value()) << read_text_file(root() / "info.log");
  EXPECT_TRUE((*signatures)->plot_key_matches);
  EXPECT_TRUE((*signatures)->shares_add_up);
  EXPECT_TRUE(harvester->running());
  end(*harvester);

  EXPECT_TRUE(std::filesystem::exists(root() / "Quorvex.lock"));
  EXPECT_TRUE(std::filesystem::exists(root() / "info.log.lock"));
  EXPECT_THAT(read_text_file(root() / "info.log"), HasSubstr("Quorvex"));
  // Nothing went to a folder of the name with its letters doubled.
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(base.path())) made.push_back(entry.path());
  EXPECT_THAT(made, ::testing::UnorderedElementsAre(profile, plots));
}

// One plot folder listed twice, as a folder picker and a typed entry may
// write it: in two letter cases. Windows takes both for one folder, so each
// plot is farmed once and none is a copy of itself.
TEST_F(HarvesterEndToEnd, OneFolderInTwoLetterCasesGivesEachPlotOnce) {
  if (!testing_windows_program()) GTEST_SKIP() << "only Windows compares paths without letter case";
  const std::string folder = (shared_test_plots().folder.path() / "plots").string();
  std::string upper = folder;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_config(std::vector<std::string>{folder, upper});
  auto harvester = start_harvester();
  ASSERT_TRUE(run_until([&] { return synced(2); }, 60s)) << harvester->standard_error();
  for (const auto& file : shared_test_plots().files)
    EXPECT_EQ(pool().synced_plots().count(reported_path(file)), 1u) << file;
  const auto duplicates = pool().path_lists().find(ruvo::protocols::ProtocolMessageTypes::plot_sync_duplicates);
  EXPECT_TRUE(duplicates == pool().path_lists().end() || duplicates->second.empty());
  const auto listed = run_operation(pool().request_plots(20s), 30s);
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  EXPECT_EQ((*listed)->plots.size(), 2u);
  farm_until_a_proof();
  EXPECT_EQ(pool().signage_points().back().farming_info->total_plots.value(), 2u);
  end(*harvester);
  EXPECT_THAT(harvester->standard_error(), Not(HasSubstr("Have multiple copies")));
}

}  // namespace
}  // namespace quorvex::test
