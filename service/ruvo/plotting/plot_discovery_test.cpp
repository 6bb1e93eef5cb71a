/*
 * Checks the folder searches on a small tree of real files and links, then the config driven scan,
 * the duplicate report and the size check. The fixture builds the tree for the search tests, and
 * results are compared as sorted paths relative to its base, since the order of a directory
 * listing is not fixed. Functions that report only by log are observed through a capture that must
 * exist before the call. Tests that need no links stand outside the fixture and so still run where
 * it skips.
 */
#include "ruvo/plotting/plot_discovery.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/plotting/plotting_test_support.hpp"
#include "base/path_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::plotting {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The generic form uses forward slashes on any platform, so one expected list serves all. A file
// reached through a link shows where its path really points: linked/e.planet means the canonical
// path was returned, not plots/link/e.planet.
std::vector<std::string> names_under(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.lexically_relative(base).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// plots/ holds a.planet, ._a.planet, .x.planet, b.plot, a folder d.planet,
// sub/c.planet, a linked folder link -> ../linked (holding e.planet) and a
// link loop back to plots/ inside sub/.
class PlotDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The searches return resolved paths, so the base is resolved too; otherwise a temporary
    // folder behind a link would make the comparisons fail.
    base_ = fs::canonical(root_.path());
    plots_ = base_ / "plots";
    // The last name steps out of plots/, which places e.planet in a sibling folder that a search
    // of plots/ can reach only through a link.
    for (const char* name : {"a.planet", "._a.planet", ".x.planet", "b.plot", "sub/c.planet", "../linked/e.planet"})
      test::write_text(plots_ / name, "x");
    // A folder with a plot's name, to show that the suffix alone is not enough to be listed.
    fs::create_directories(plots_ / "d.planet");
    std::error_code link_error;
    // The first link doubles as a probe: its error is taken as a code, and a failure skips the
    // test using this fixture. The later link uses the throwing form, since links are then known
    // to work.
    fs::create_directory_symlink(base_ / "linked", plots_ / "link", link_error);
    // mingw's std::filesystem (the Windows build) makes no symbolic links.
    if (link_error) GTEST_SKIP() << "no symbolic links here: " << link_error.message();
    fs::create_directory_symlink(plots_, plots_ / "sub" / "loop");
  }
  void write_config(std::string_view text) const { test::write_text(base_ / "config.yaml", text); }

  quorvex::test::TempDir root_;
  fs::path base_, plots_;
};

TEST_F(PlotDiscoveryTest, SearchModes) {
  struct Case {
    bool recursive, follow_links;
    std::vector<std::string> expected;
  };
  // The file .x.planet shows the difference between the searches: the plain ones refuse only names
  // starting with "._", the link-following one skips any name starting with a dot. The last row
  // shows that follow_links without recursive changes nothing.
  const Case cases[] = {
      {false, false, {"plots/.x.planet", "plots/a.planet"}},
      {true, false, {"plots/.x.planet", "plots/a.planet", "plots/sub/c.planet"}},
      // Linked folders are entered once; the loop back to plots/ ends; hidden names are skipped.
      {true, true, {"linked/e.planet", "plots/a.planet", "plots/sub/c.planet"}},
      {false, true, {"plots/.x.planet", "plots/a.planet"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_under(get_filenames(plots_, c.recursive, c.follow_links), base_), c.expected)
        << c.recursive << c.follow_links;
  }
}

TEST_F(PlotDiscoveryTest, MissingFolderIsLoggedAndEmpty) {
  test::LogCapture log("ruvo.plotting.util");
  EXPECT_TRUE(get_filenames(base_ / "missing", true, true).empty());
  // Exactly one warning is expected: the search must not start after the existence test has
  // failed, or a second line would appear.
  EXPECT_THAT(log.at(spdlog::level::warn), ElementsAre("Directory: " + (base_ / "missing").string() + " does not exist."));
}

TEST_F(PlotDiscoveryTest, FollowedLinkLoopIsSearchedOnce) {
  // Two links to one folder and a link to an ancestor: each folder once, each file once.
  fs::create_directory_symlink(base_ / "linked", plots_ / "sub" / "again");
  const auto found = get_filenames(plots_, true, true);
  // The folder is now reachable as plots/link and as plots/sub/again. Whichever is met first is
  // searched, and the other is recognised as the same folder.
  EXPECT_EQ(std::count(found.begin(), found.end(), base_ / "linked" / "e.planet"), 1);
  // The three are a.planet, c.planet and e.planet; a folder entered twice would raise the count.
  EXPECT_EQ(found.size(), 3u);
}

TEST_F(PlotDiscoveryTest, PlotFilenamesFollowTheConfig) {
  const std::string plots = plots_.string();
  // Three entries, of which the first two resolve to the same folder although their texts differ.
  // The folder x need not exist for "x/.." to be resolved.
  write_config("directories:\n- " + plots + "\n- " + (base_ / "x" / ".." / "plots").string() + "\n- " +
               (base_ / "missing").string() + "\n");
  auto result = get_plot_filenames(base_);
  ASSERT_EQ(result.size(), 2u);  // the two spellings of plots/ are one entry
  // The folders keep the order of the config, so the first entry is plots/ in its resolved form.
  EXPECT_EQ(result.begin()->first, plots_);
  EXPECT_EQ(names_under(result.begin()->second, base_), (std::vector<std::string>{"plots/.x.planet", "plots/a.planet"}));
  // A folder that is absent from disk still gets an entry with an empty list; a caller can tell it
  // from a folder that is not configured.
  EXPECT_TRUE(result.at(base_ / "missing").empty());

  // The value yes counts as true, so both flags are on and the result matches the link-following
  // row of SearchModes.
  write_config("recursive_scan: true\nrecursive_follow_links: yes\ndirectories:\n- " + plots + "\n");
  result = get_plot_filenames(base_);
  EXPECT_EQ(names_under(result.at(plots_), base_),
            (std::vector<std::string>{"linked/e.planet", "plots/a.planet", "plots/sub/c.planet"}));

  write_config("recursive_scan: true\n");
  EXPECT_THROW(get_plot_filenames(base_), ruvo::KeyError);
  // With the file gone the error changes from KeyError to ValueError, so a caller can tell a
  // missing setting from a missing config.
  fs::remove(base_ / "config.yaml");
  EXPECT_THROW(get_plot_filenames(base_), ruvo::ValueError);
}

TEST(FindDuplicatePlotIds, ReportsSharedIdsAndNamesWithoutAnId) {
  test::LogCapture log("ruvo.plotting.util");
  // The id has the full length of 64 characters; a shorter one would not be taken as an id and
  // would not be compared.
  const std::string id(64, 'b');
  find_duplicate_plot_IDs(std::vector<fs::path>{"/a/plot-" + id + ".plot", "/b/plot-" + id + ".plot",
                                                "/c/quorvex-" + std::string(64, 'c') + ".planet"});
  // The order of the warnings is left open, but the paths inside the duplicate message are fixed
  // to the order in which they were passed.
  EXPECT_THAT(log.at(spdlog::level::warn),
              UnorderedElementsAre("/c/quorvex-" + std::string(64, 'c') + ".planet does not end with -[64 char plot ID].plot",
                                   id + ".plot found in multiple files:\n\t/a/plot-" + id + ".plot\n\t/b/plot-" + id +
                                       ".plot\n"));
  log.clear();
  // Called without a list, which counts as an empty one and must log nothing.
  find_duplicate_plot_IDs();
  EXPECT_TRUE(log.lines().empty());
}

TEST(ValidatePlotSize, MinimumAndOverride) {
  quorvex::test::TempDir root;
  test::write_text(root.path() / "config.yaml", "min_mainnet_k_size: 32\n");
  EXPECT_NO_THROW(validate_plot_size(root.path(), 32, false));
  // 25 lies below the configured 32 and is the lowest size the override allows, so this and the 24
  // below pin both sides of that bound.
  EXPECT_NO_THROW(validate_plot_size(root.path(), 25, true));
  try {
    validate_plot_size(root.path(), 31, false);
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    // The size asked for was 31, yet the message must name 32, the configured minimum.
    EXPECT_EQ(std::string(e.what()),
              "k=32 is the minimum size for farming.\nIf you are testing and you want to use smaller size please add "
              "the --override-k flag.");
  }
  EXPECT_THROW(validate_plot_size(root.path(), 24, true), ruvo::ValueError);
  test::write_text(root.path() / "config.yaml", "other: 1\n");
  // 32 passed earlier in this test, so the failure comes from the absent key and not from the
  // size.
  EXPECT_THROW(validate_plot_size(root.path(), 32, false), ruvo::KeyError);
}

// config.yaml is UTF-8 text: a folder named with letters outside ASCII is
// found under its name, and so are its plot files.
TEST(PlotFolderNamesTest, AFolderWithANonAsciiNameIsFound) {
  quorvex::test::TempDir root;
  const fs::path base = fs::canonical(root.path());
  const fs::path folder = base / fs::path(u8"pl\u00f6ts-\u00e4\u20ac-\u0141");
  test::write_text(folder / "a.planet", "x");
  test::write_text(base / "config.yaml", "directories:\n- " + util::path_to_utf8(folder) + "\n");
  test::LogCapture log("ruvo.plotting.util");
  // The name goes from UTF-8 text in the YAML to a path and on to the disk. If it were decoded
  // wrongly on the way, the folder would count as missing.
  const PlotFilenames result = get_plot_filenames(base);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.begin()->first, folder);
  EXPECT_THAT(result.begin()->second, ElementsAre(folder / "a.planet"));
  // A folder looked up under a wrong name would log a "does not exist" warning, so silence
  // confirms that the right one was searched.
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());
}

}  // namespace
}  // namespace ruvo::plotting
