#ifndef _WIN32

#include "qvrxpos/temp_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/file_io.hpp"
#include "qvrxpos/test_plot.hpp"
#include "support/test_paths.hpp"

namespace qvrxpos {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Ends the calling process at once, as a plotting run that is killed ends:
// no destructor runs, and its files stay.
void die_now() { ::kill(::getpid(), SIGKILL); }

// Runs `work`, which ends with die_now(), in a child process.
void in_killed_process(const std::function<void()>& work) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      work();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child failed: %s\n", error.what());
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Files made through a run's TempFiles, with their sizes.
std::map<std::string, std::size_t> make_files(TempFiles& run, const fs::path& folder,
                                              const std::vector<std::string>& parts) {
  std::map<std::string, std::size_t> made;
  std::size_t size = 100;
  for (const auto& part : parts) {
    const std::string path = run.make(folder.string(), part);
    write_file(path, size);
    made[fs::path(path).filename().string()] = size;
    size += 100;
  }
  return made;
}

TEST(RemoveEndedRuns, RemovesOnlyTheFilesOfRunsThatEnded) {
  quorvex::test::TempDir a, b;
  in_killed_process([&] {
    TempFiles run("quorvex-aa.planet", {a.path().string(), b.path().string()});
    make_files(run, a.path(), {"t1.b0000", "t1.b0001", "table2"});
    make_files(run, b.path(), {"plot"});
    die_now();
  });
  const std::vector<std::string> killed_in_a = files_in(a.path());
  ASSERT_EQ(killed_in_a.size(), 4u);  // three parts and the lock
  ASSERT_EQ(files_in(b.path()).size(), 2u);

  // A live run in the same folder, and files that belong to no run.
  auto live = std::make_unique<TempFiles>("quorvex-bb.planet", std::vector<std::string>{a.path().string()});
  make_files(*live, a.path(), {"t1.b0000", "kept3"});
  const std::vector<std::string> others = {"quorvex-cc.planet", "notes.tmp", "quorvex-cc.planet.run12-0123.t1.tmp",
                                           "quorvex-cc.planet.run12-0123456789abcdef.keep"};
  for (const auto& name : others) write_file((a.path() / name).string(), 10);
  std::vector<std::string> kept;
  for (const auto& name : files_in(a.path())) {
    if (std::find(killed_in_a.begin(), killed_in_a.end(), name) == killed_in_a.end()) kept.push_back(name);
  }

  const RemovedLeftovers from_a = remove_ended_runs(a.path().string());
  EXPECT_EQ(from_a.files, 3u);
  EXPECT_EQ(from_a.bytes, 100u + 200u + 300u);
  EXPECT_EQ(files_in(a.path()), kept);
  EXPECT_EQ(remove_ended_runs(b.path().string()).files, 1u);
  EXPECT_TRUE(files_in(b.path()).empty());

  // The live run's files go when it ends; the others stay.
  live.reset();
  std::vector<std::string> sorted_others = others;
  std::sort(sorted_others.begin(), sorted_others.end());
  EXPECT_EQ(files_in(a.path()), sorted_others);
  EXPECT_EQ(remove_ended_runs(a.path().string()).files, 0u);
}

// A plot run that is killed leaves its temporary tables and its unfinished
// plot; the next run removes them, but not a concurrent live run's files,
// and its plot lands beside them as usual.
TEST(RemoveEndedRuns, APlotRunRemovesWhatAKilledRunLeftBehind) {
  quorvex::test::TempDir tmp, tmp2, final_dir;
  const PlotId killed_id{7}, next_id{8};
  auto plot = [&](const PlotId& id, const std::string& name, PlotterOptions options) {
    std::ostringstream out;
    options.output = &out;
    DiskPlotter().create_plot_disk(tmp.path().string(), tmp2.path().string(), final_dir.path().string(), name, 18,
                                   test::test_memo(), id, 64, 16, 65536, 2, false, options);
  };
  in_killed_process([&] {
    PlotterOptions options;
    options.on_step = [](const std::string& step) {
      if (step == "compress") die_now();
    };
    plot(killed_id, "killed.planet", options);
  });
  ASSERT_FALSE(files_in(tmp2.path()).empty());
  // The unfinished plot under its temporary name, and the run's lock file.
  const std::vector<std::string> left_in_final = files_in(final_dir.path());
  ASSERT_EQ(left_in_final.size(), 2u);
  EXPECT_EQ(std::count_if(left_in_final.begin(), left_in_final.end(),
                          [](const std::string& name) { return name.find(".plot.tmp") != std::string::npos; }),
            1);

  TempFiles live("other.planet", {tmp.path().string()});
  make_files(live, tmp.path(), {"t1.b0003"});
  std::vector<std::string> live_files;
  for (const auto& name : files_in(tmp.path())) {
    if (name.rfind("other.planet.", 0) == 0) live_files.push_back(name);
  }
  ASSERT_EQ(live_files.size(), 2u);
  std::map<std::string, std::size_t> reported;
  PlotterOptions options;
  options.on_leftovers_removed = [&](const std::string& folder, std::size_t files, std::uint64_t) {
    reported[folder] += files;
  };
  plot(next_id, "next.planet", options);

  EXPECT_EQ(files_in(tmp.path()), live_files);
  EXPECT_TRUE(files_in(tmp2.path()).empty());
  EXPECT_EQ(files_in(final_dir.path()), std::vector<std::string>{"next.planet"});
  EXPECT_GT(reported[tmp2.path().string()], 0u);
  EXPECT_EQ(reported[final_dir.path().string()], 1u);
}

}  // namespace
}  // namespace qvrxpos

#endif
