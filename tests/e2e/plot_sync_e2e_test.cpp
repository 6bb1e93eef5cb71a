// The service program in harvester mode against a pool double that answers
// the plot-list sync badly: never, with refusals, or late. Plot loading must
// not wait for the pool: the harvester loads its two small plots and answers
// signage points with proofs the pool verifies, and once the pool answers
// (again) the plot list reaches it whole.

#include <csignal>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct BadPool {
  const char* name;
  PlotSyncAnswer answer;
  std::chrono::milliseconds delay;
  // The pool answers properly once the harvester has shown its proofs.
  bool answers_again;
  // What the harvester's debug log says about the pool's answers.
  const char* log_line;
};
// Test names show the case, not a byte dump.
void PrintTo(const BadPool& value, std::ostream* os) { *os << value.name; }

class PlotSyncEndToEnd : public ::testing::TestWithParam<BadPool>, protected HarvesterFixture {
 protected:
  static void SetUpTestSuite() { (void)shared_test_plots(); }

  bool synced() { return pool().completed_syncs() >= 1 && pool().synced_plots().size() == 2; }
};

TEST_P(PlotSyncEndToEnd, PlotsLoadAndFarmWhateverThePoolAnswersAndTheListSyncsOnceItAnswers) {
  const BadPool& bad = GetParam();
  pool().options().plot_sync = bad.answer;
  pool().options().plot_sync_delay = bad.delay;
  write_config();
  auto harvester = start_harvester();
  ASSERT_TRUE(run_until([&] { return !pool().plot_sync_starts().empty(); }, 60s)) << harvester->standard_error();

  // Proofs from both plots' table while the sync is stuck or slow.
  for (int i = 0; i < 20 && pool().verified_proofs() == 0; ++i) {
    const auto signage_point = pool().make_signage_point();
    ASSERT_TRUE(run_operation(pool().send_signage_point(signage_point), 5s).value_or(false));
    ASSERT_TRUE(run_until([&] { return pool().signage_points().back().farming_info.has_value(); }, 30s))
        << "no farming report for a signage point\n"
        << harvester->standard_error();
  }
  ASSERT_GE(pool().verified_proofs(), 1) << harvester->standard_error();
  for (const auto& record : pool().signage_points()) {
    EXPECT_EQ(record.farming_info->total_plots.value(), 2u);
    for (const auto& proof : record.proofs) EXPECT_TRUE(proof.verified) << proof.failure;
  }

  if (bad.answers_again) {
    EXPECT_EQ(pool().completed_syncs(), 0);
    pool().options().plot_sync = PlotSyncAnswer::accept;
  }
  // A refused sync is sent anew, an unanswered message again, after the
  // sender's pause of some seconds.
  ASSERT_TRUE(run_until([&] { return synced(); }, 90s)) << harvester->standard_error();
  for (const auto& file : shared_test_plots().files) EXPECT_EQ(pool().synced_plots().count(reported_path(file)), 1u) << file;
  EXPECT_TRUE(pool().plot_sync_starts().back().initial);
  EXPECT_EQ(pool().plot_sync_starts().back().plot_file_count.value(), 2u);

  EXPECT_TRUE(harvester->running());
  harvester->send_signal(SIGTERM);
  EXPECT_TRUE(harvester->wait_for_exit(20s).has_value());
  EXPECT_THAT(harvester->standard_error(), HasSubstr(bad.log_line));
}

INSTANTIATE_TEST_SUITE_P(
    BadPools, PlotSyncEndToEnd,
    ::testing::Values(BadPool{"Silent", PlotSyncAnswer::silent, 0ms, true, "didn't receive response"},
                      BadPool{"Refusing", PlotSyncAnswer::error, 0ms, true, "Not recoverable error"},
                      BadPool{"Late", PlotSyncAnswer::delay, 1500ms, false, "set_response valid"}),
    [](const ::testing::TestParamInfo<BadPool>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvex::test
