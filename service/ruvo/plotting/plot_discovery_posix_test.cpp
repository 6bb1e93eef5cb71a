#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/plotting/plot_discovery.hpp"
#include "ruvo/plotting/plotting_test_support.hpp"
#include "support/test_paths.hpp"

namespace ruvo::plotting {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A FIFO named like a plot would hold whoever opens it until a writer comes:
// the scan must list only regular files, whichever way it searches and
// whether it meets the FIFO directly or through a link.
TEST(PlotDiscoveryPosixTest, OnlyRegularFilesAreListed) {
  quorvex::test::TempDir root;
  const fs::path plots = fs::canonical(root.path()) / "plots";
  test::write_text(plots / "a.planet", "x");
  fs::create_directories(plots / "sub");
  for (const fs::path& fifo : {plots / "fifo.planet", plots / "sub" / "deep-fifo.planet"})
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  fs::create_symlink(plots / "fifo.planet", plots / "link-to-fifo.planet");
  fs::create_symlink(plots / "gone", plots / "dangling.planet");
  fs::create_symlink(plots / "a.planet", plots / "link-to-a.planet");

  struct Case {
    bool recursive, follow_links;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {false, false, {plots / "a.planet", plots / "link-to-a.planet"}},
      {true, false, {plots / "a.planet", plots / "link-to-a.planet"}},
      // Each file by its canonical path: the link names a.planet itself.
      {true, true, {plots / "a.planet", plots / "a.planet"}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> found = get_filenames(plots, c.recursive, c.follow_links);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << "recursive " << c.recursive << ", follow links " << c.follow_links;
  }
}

}  // namespace
}  // namespace ruvo::plotting
