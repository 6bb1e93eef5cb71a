#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/plotting/plot_directories.hpp"
#include "ruvo/plotting/plotting_test_support.hpp"
#include "base/path_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::plotting {
namespace {

namespace fs = std::filesystem;

// Removing compares the canonical forms as Windows compares paths: a folder
// named in another letter case is the listed one.
TEST(PlotDirectoriesWindowsTest, RemoveFindsTheFolderInAnotherLetterCase) {
  quorvex::test::TempDir root;
  const fs::path folder = fs::canonical(root.path()) / "Plots";
  fs::create_directories(folder);
  test::write_text(root.path() / "config.yaml", "directories: []\n");
  add_plot_directory(root.path(), util::path_to_utf8(folder));
  ASSERT_EQ(get_plot_directories(root.path()).size(), 1u);
  std::string upper = util::path_to_utf8(folder);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  remove_plot_directory(root.path(), upper);
  EXPECT_TRUE(get_plot_directories(root.path()).empty());
}

}  // namespace
}  // namespace ruvo::plotting
