// The service program in harvester mode with task timing switched on
// (RUVO_INSTRUMENT_QUORVEX): a run against the pool double that ends by a
// termination request (which then runs the stop sequence) leaves call graphs
// of its own coroutines in "task-profile-<pid>" in its working folder.

#include <csignal>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"
#include "support/file_text.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class TaskTimingEndToEnd : public ::testing::Test, protected HarvesterFixture {
 protected:
  static void SetUpTestSuite() { (void)shared_test_plots(); }
};

TEST_F(TaskTimingEndToEnd, AHarvesterRunWritesCallGraphsOfItsCoroutines) {
  write_config();
  TempDir outputs;
  ChildProcess::Spec spec;
  spec.program = QUORVEX_DAEMON_PATH;
  spec.args = {"127.0.0.1", std::to_string(pool().port()), kUserNameBase64, "api-key-of-member", "10"};
  spec.env_set["APPDATA"] = appdata().string();
  spec.env_set["RUVO_INSTRUMENT_QUORVEX"] = "";
  spec.working_folder = working_folder();
  spec.output_folder = outputs.path();
  ChildProcess harvester(spec);

  ASSERT_TRUE(run_until([&] { return pool().completed_syncs() >= 1; }, 60s)) << harvester.standard_error();
  for (int i = 0; i < 3; ++i) {
    const auto signage_point = pool().make_signage_point();
    ASSERT_TRUE(run_operation(pool().send_signage_point(signage_point), 5s).value_or(false));
    ASSERT_TRUE(run_until([&] { return pool().signage_points().back().farming_info.has_value(); }, 30s))
        << harvester.standard_error();
  }

  harvester.send_signal(SIGTERM);
  const auto status = harvester.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM) << harvester.standard_error();

  const auto profile = working_folder() / ("task-profile-" + std::to_string(harvester.pid()));
  ASSERT_TRUE(std::filesystem::is_directory(profile)) << harvester.standard_error();
  // The connection's reading loop, with the reader it awaits.
  const auto inbound = profile / "inbound_handler.dot";
  ASSERT_TRUE(std::filesystem::exists(inbound));
  const std::string dot = read_file(inbound);
  EXPECT_THAT(dot, HasSubstr("digraph {"));
  EXPECT_THAT(dot, HasSubstr("label=\"inbound_handler()\\l"));
  EXPECT_THAT(dot, HasSubstr("label=\"read_one_message()\\l"));
  EXPECT_THAT(dot, ::testing::ContainsRegex("frame_[0-9]+ -> frame_[0-9]+"));
  // The connect task's and the plot-list sender's loops (their short steps
  // may fall below the 0.1 % of a graph's total that a node needs).
  EXPECT_THAT(read_file(profile / "connect_peers.dot"), HasSubstr("label=\"connect_peers_task_handler()\\l"));
  EXPECT_THAT(read_file(profile / "plot_sync_sender.dot"), HasSubstr("label=\"run()\\l"));
}

}  // namespace
}  // namespace quorvex::test
