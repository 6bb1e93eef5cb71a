// The service program's command line, run as a real process: the argument
// counts that choose the modes, errors and their exit codes, and the start
// of plot mode (its progress lines; a k-32 plot is never run to its end
// here, the process is ended after its first progress line).

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CommandLine : public ::testing::Test, protected HarvesterFixture {};

struct BadStart {
  std::vector<std::string> args;
  std::string on_stdout;  // expected on standard output ("" for nothing)
  std::string on_stderr;  // expected on standard error
  bool before_logging = true;  // ends before anything is written to the root folder
};

TEST_F(CommandLine, BadStartsEndWithExitCodeOne) {
  const std::string port = "8444";
  const std::vector<BadStart> cases = {
      {{}, "Missing parameters\n", ""},
      {{"only-one"}, "Missing parameters\n", ""},
      {{"127.0.0.1", "x", kUserNameBase64, "t"}, "", "invalid literal for int() with base 10: 'x'"},
      {{"127.0.0.1", "65536", kUserNameBase64, "t"}, "", "Value 65536 does not fit into uint16", false},
      {{"127.0.0.1", "-1", kUserNameBase64, "t"}, "", "Value -1 does not fit into uint16", false},
      {{"127.0.0.1", port, "YWxpY2U", "t"}, "", "Incorrect padding"},
      {{"127.0.0.1", port, "/w==", "t"}, "", "utf-8"},
      {{"127.0.0.1", port, kUserNameBase64, "t", "x"}, "", "invalid literal for int() with base 10: 'x'"},
      {{"127.0.0.1", port, kUserNameBase64, "-"}, "", "no token on standard input"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(::testing::PrintToString(bad.args));
    auto run = start(bad.args);
    const auto status = run->wait_for_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    if (!bad.on_stdout.empty()) {
      EXPECT_EQ(run->standard_output(), bad.on_stdout);
    }
    if (!bad.on_stderr.empty()) {
      EXPECT_THAT(run->standard_error(), HasSubstr(bad.on_stderr));
    }
    // Nothing before the log set-up writes into the root folder.
    if (bad.before_logging) {
      EXPECT_FALSE(std::filesystem::exists(root()));
    }
    std::filesystem::remove_all(root());
  }
}

TEST_F(CommandLine, WithoutTheCaFileTheHarvesterFailsVisibly) {
  TempDir empty;
  auto run = start({"127.0.0.1", "8444", kUserNameBase64, "t"}, std::nullopt, empty.path());
  const auto status = run->wait_for_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(run->standard_error(), HasSubstr("fatal error"));
  EXPECT_FALSE(std::filesystem::exists(root() / "Quorvex.lock"));
}

TEST_F(CommandLine, PlotModeStartsAPlotAndLeavesNoPlotFileWhenEnded) {
  TempDir tmp, final_dir;
  // The third argument is not read.
  auto plotter = start({tmp.path().string(), final_dir.path().string(), "ignored"});
  ASSERT_TRUE(run_until(
      [&] { return plotter->standard_output().find("Progress update: ") != std::string::npos || !plotter->running(); },
      120s));
  ASSERT_TRUE(plotter->running()) << plotter->standard_error();
  const std::string output = plotter->standard_output();
  // The new plot's id first, then the plotter's progress from its start.
  const std::string first_line = output.substr(0, output.find('\n'));
  EXPECT_TRUE(is_plot_id_line(first_line)) << first_line;
  EXPECT_THAT(output, HasSubstr("\nProgress update: 0"));
  EXPECT_THAT(plotter->shown_command_line(), StartsWith("Quorvex_Exploring"));

  plotter->send_signal(SIGTERM);
  ASSERT_TRUE(plotter->wait_for_exit(30s).has_value());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(final_dir.path()))
    EXPECT_NE(entry.path().extension(), ".planet") << entry.path();
  // Plot mode writes no log file.
  EXPECT_FALSE(std::filesystem::exists(root() / "info.log"));
}

// The desktop starts plot mode with a member's own folders, whose names
// often hold letters outside ASCII (in UTF-8 here, written with escapes;
// some outside the Western code pages): the plot starts and its run files
// are made in those very folders, and nowhere else.
TEST_F(CommandLine, PlotModeWorksInNonAsciiFolders) {
  TempDir base;
  const std::filesystem::path tmp = base.path() / std::filesystem::path(u8"tmp-J\u00fcrgen-\u0142");
  const std::filesystem::path final_dir = base.path() / std::filesystem::path(u8"pl\u00f6ts-\u00e4\u20ac-\u533a");
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(final_dir);
  auto plotter = start({tmp.string(), final_dir.string()});
  ASSERT_TRUE(run_until(
      [&] { return plotter->standard_output().find("Progress update: ") != std::string::npos || !plotter->running(); },
      120s));
  ASSERT_TRUE(plotter->running()) << plotter->standard_error();
  const std::string output = plotter->standard_output();
  std::string first_line = output.substr(0, output.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
  ASSERT_TRUE(is_plot_id_line(first_line)) << first_line;
  // Each folder holds the run's lock, named after the plot's file.
  const std::string run_files = "quorvex-" + first_line.substr(4) + ".planet.run";
  for (const auto& folder : {tmp, final_dir}) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      found = found || entry.path().filename().string().rfind(run_files, 0) == 0;
    EXPECT_TRUE(found) << folder;
  }
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(base.path())) made.push_back(entry.path());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::filesystem::path>{final_dir, tmp}));

  plotter->send_signal(SIGTERM);
  ASSERT_TRUE(plotter->wait_for_exit(30s).has_value());
}

}  // namespace
}  // namespace quorvex::test
