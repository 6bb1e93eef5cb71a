// The plotter on a POSIX file system: the modes of what it writes (Windows has
// no mode bits; there the profile folder's inherited access rules keep the
// files to their owner), and a write refused by the file-size limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>

#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/test_plot.hpp"
#include "support/test_paths.hpp"

namespace qvrxpos {
namespace {

// The plot and every temporary file of its run hold the plot's memo or its
// tables: only the owner may read them, whatever the process's umask allows.
TEST(DiskPlotter, PlotAndTemporaryFilesAreOwnerOnly) {
  quorvex::test::TempDir tmp, tmp2, final_dir;
  const mode_t old_mask = ::umask(022);
  std::map<std::string, unsigned> modes;
  auto note_modes = [&] {
    for (const auto* folder : {&tmp, &tmp2, &final_dir}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder->path())) {
        struct stat st;
        ASSERT_EQ(::stat(entry.path().string().c_str(), &st), 0);
        modes[entry.path().filename().string()] = unsigned(st.st_mode & 0777);
      }
    }
  };
  std::ostringstream out;
  PlotterOptions options;
  options.output = &out;
  options.on_step = [&](const std::string& step) {
    if (step == "prune" || step == "compress") note_modes();
  };
  DiskPlotter().create_plot_disk(tmp.path().string(), tmp2.path().string(), final_dir.path().string(),
                                 "p.planet", 18, test::test_memo(), PlotId{2}, 64, 16, 65536, 2, false,
                                 options);
  note_modes();
  ::umask(old_mask);
  EXPECT_GT(modes.size(), 10u);
  ASSERT_TRUE(modes.count("p.planet"));
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode, 0600u) << name;
}

// A write that fails part way through the sorted tables ends the plot with
// that error and leaves no file behind. The file-size limit makes the first
// table's file, 576 KiB at k=18, fail part way; its buckets' files stay small.
TEST(DiskPlotter, AFailedWriteInTheSortedTablesEndsThePlot) {
  quorvex::test::TempDir tmp, tmp2, final_dir;
  // The limit holds for the whole process: it is lifted again however the
  // test ends, so that later tests in the same process can write.
  struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
      if (::getrlimit(RLIMIT_FSIZE, &old) != 0) throw std::runtime_error("getrlimit failed");
      old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
      rlimit limit = old;
      limit.rlim_cur = bytes;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    }
  };
  std::optional<FileSizeLimit> limit(std::in_place, 256 << 10);

  std::string error;
  try {
    std::ostringstream out;
    PlotterOptions options;
    options.output = &out;
    DiskPlotter().create_plot_disk(tmp.path().string(), tmp2.path().string(), final_dir.path().string(),
                                   "p.planet", 18, test::test_memo(), PlotId{3}, 16, 128, 65536, 4, false,
                                   options);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  limit.reset();
  ASSERT_FALSE(error.empty()) << "the plot was reported made";
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  for (const auto* folder : {&tmp, &tmp2, &final_dir}) {
    EXPECT_TRUE(std::filesystem::is_empty(folder->path()));
  }
}

}  // namespace
}  // namespace qvrxpos
