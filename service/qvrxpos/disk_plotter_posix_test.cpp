// File modes of what the plotter writes; Windows has no mode bits (there the
// profile folder's inherited access rules keep the files to their owner).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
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

}  // namespace
}  // namespace qvrxpos
