/*
 * Runs the plot folder and harvester settings functions against a real config.yaml in a temporary
 * root folder, so locking, parsing and saving all take part. Tests write the starting YAML, make a
 * call, then check either the value returned or the file loaded afresh. Two kinds of result matter
 * throughout: what a call changes, and what it has to leave as it was, such as unrelated keys or
 * the whole file after a refusal. The cases build folders on disk because adding a folder requires
 * that it exists.
 */
#include "ruvo/plotting/plot_directories.hpp"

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

class PlotDirectoriesTest : public ::testing::Test {
 protected:
  fs::path config_file() const { return root_.path() / "config.yaml"; }
  void write_config(std::string_view text) const { test::write_text(config_file(), text); }
  // Parses the file anew, so a check made through it sees what reached the disk and not a tree
  // still held in memory.
  YAML::Node saved() const { return YAML::LoadFile(config_file().string()); }
  // Returns the canonical path because that is the form stored in the config. The temporary root
  // may itself lie behind a link, and then the joined path would differ from the stored text.
  fs::path make_folder(const std::string& name) const {
    const fs::path folder = root_.path() / name;
    fs::create_directories(folder);
    return fs::canonical(folder);
  }

  quorvex::test::TempDir root_;
};

// An empty value and an absent key are different cases: the first means no folders, the second is
// an error.
TEST_F(PlotDirectoriesTest, ReadsTheListAndTreatsEmptyValuesAsNoFolder) {
  write_config("directories:\n- /plots/a\n");
  EXPECT_THAT(get_plot_directories(root_.path()), ElementsAre("/plots/a"));
  for (const char* text : {"directories:\n", "directories: []\n", "directories: false\n"}) {
    write_config(text);
    EXPECT_TRUE(get_plot_directories(root_.path()).empty()) << text;
  }
  write_config("other: 1\n");
  EXPECT_THROW(get_plot_directories(root_.path()), ruvo::KeyError);
  // The tree passed in is used in place of the file. The file still holds "other: 1" here and
  // would give a KeyError, so the TypeError can come only from the mapping inside the given list.
  EXPECT_THROW(get_plot_directories(root_.path(), YAML::Load("directories: [{a: 1}]")), ruvo::TypeError);
}

TEST_F(PlotDirectoriesTest, MissingConfigIsAnErrorNotAnExit) {
  EXPECT_THROW(get_plot_directories(root_.path()), ruvo::ValueError);
}

TEST_F(PlotDirectoriesTest, AddStoresTheCanonicalTextOnce) {
  // The list starts as null, so the first add has to turn it into a sequence. The recursive_scan
  // key is there to show that saving keeps settings the call does not concern.
  write_config("directories:\nrecursive_scan: false\n");
  const fs::path folder = make_folder("plots");
  // The "." makes the argument differ as text from the canonical folder, so storing the argument
  // unchanged would fail the next check.
  const YAML::Node result = add_plot_directory(root_.path(), (root_.path() / "." / "plots").string());
  EXPECT_EQ(result["directories"][0].as<std::string>(), folder.string());
  EXPECT_THAT(get_plot_directories(root_.path()), ElementsAre(folder.string()));
  EXPECT_FALSE(saved()["recursive_scan"].as<bool>());
  try {
    add_plot_directory(root_.path(), folder.string());
    // Reached only when the second add did not throw; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const ruvo::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Path already added: " + folder.string());
  }
  EXPECT_EQ(get_plot_directories(root_.path()).size(), 1u);
}

TEST_F(PlotDirectoriesTest, AddRefusesMissingPathsAndFiles) {
  write_config("directories: []\n");
  // The file's text is kept to prove that a refused add writes nothing, not even the same settings
  // in another layout.
  const std::string before = test::read_text(config_file());
  test::write_text(root_.path() / "file", "x");
  // Built on the canonical root so that the expected message holds whether the error quotes the
  // path as given or in resolved form.
  const std::string missing = (fs::canonical(root_.path()) / "missing").string();
  // The inner handler checks the message and throws again, which lets the outer macro check the
  // type as well.
  EXPECT_THROW(
      {
        try {
          add_plot_directory(root_.path(), missing);
        } catch (const ruvo::ValueError& e) {
          EXPECT_EQ(std::string(e.what()), "Path doesn't exist: " + missing);
          throw;
        }
      },
      ruvo::ValueError);
  EXPECT_THROW(add_plot_directory(root_.path(), (root_.path() / "file").string()), ruvo::ValueError);
  EXPECT_EQ(test::read_text(config_file()), before);
  write_config("other: 1\n");
  // The folder must exist here: the path checks come before the config is read, so a missing
  // folder would give a ValueError and hide the KeyError under test.
  make_folder("plots");
  EXPECT_THROW(add_plot_directory(root_.path(), (root_.path() / "plots").string()), ruvo::KeyError);
}

TEST_F(PlotDirectoriesTest, RemoveMatchesTextOrCanonicalFormAndNormalisesTheRest) {
  const fs::path a = make_folder("a");
  const fs::path b = make_folder("b");
  // Neither entry is canonical: the first ends in a separator, the second goes through "x/..".
  // Removing a therefore has to drop the first by its resolved form and also rewrite the second to
  // the plain path of b.
  write_config("directories:\n- " + (a.string() + "/") + "\n- " + (root_.path() / "x" / ".." / "b").string() + "\n");
  remove_plot_directory(root_.path(), a.string());  // matches the trailing-separator entry by canonical form
  EXPECT_THAT(get_plot_directories(root_.path()), ElementsAre(b.string()));
  // A path that is neither listed nor on disk is no error, and the list stays as it was.
  remove_plot_directory(root_.path(), (root_.path() / "not-listed").string());
  EXPECT_THAT(get_plot_directories(root_.path()), ElementsAre(b.string()));
  remove_plot_directory(root_.path(), b.string());
  EXPECT_TRUE(get_plot_directories(root_.path()).empty());
}

// Entries are UTF-8 text: a folder named outside ASCII is found, stored
// and removed under its own name.
TEST_F(PlotDirectoriesTest, AFolderWithANonAsciiNameIsAddedAndRemoved) {
  // The escapes make the name independent of the encoding in which the compiler reads the source.
  const fs::path made = root_.path() / fs::path(u8"pl\u00f6ts-\u00e4\u20ac-\u0141");
  fs::create_directories(made);
  const std::string text = util::path_to_utf8(fs::canonical(made));
  write_config("directories: []\n");
  add_plot_directory(root_.path(), util::path_to_utf8(made));
  EXPECT_THAT(get_plot_directories(root_.path()), ElementsAre(text));
  // The detour through "x/.." differs from the stored text, so the entry can be found only by
  // comparing canonical forms.
  remove_plot_directory(root_.path(), util::path_to_utf8(made / "x" / ".."));
  EXPECT_TRUE(get_plot_directories(root_.path()).empty());
}

TEST_F(PlotDirectoriesTest, HarvesterConfigDefaultsAndNulls) {
  write_config("directories: []\n");
  EXPECT_THROW(get_harvester_config(root_.path()), ruvo::KeyError);
  // The section is not created on demand: a setting without a harvester section to hold it is
  // refused, while the empty update below needs no section and succeeds.
  EXPECT_THROW(update_harvester_config(root_.path(), {.gpu_index = 1}), ruvo::KeyError);
  update_harvester_config(root_.path(), {});  // saves unchanged content

  // Both keys are present but null, and they are treated differently: gpu_index stays null,
  // whereas plots_refresh_parameter falls back to its defaults.
  write_config("directories: []\nharvester:\n  gpu_index:\n  plots_refresh_parameter:\n");
  const YAML::Node config = get_harvester_config(root_.path());
  // Collected in iteration order, since the order of the keys is part of what is promised.
  std::vector<std::string> keys;
  for (const auto& entry : config) keys.push_back(entry.first.as<std::string>());
  EXPECT_THAT(keys, ElementsAre("use_gpu_harvesting", "gpu_index", "enforce_gpu_index", "disable_cpu_affinity",
                                "parallel_decompressor_count", "decompressor_thread_count", "recursive_plot_scan",
                                "plots_refresh_parameter"));
  EXPECT_TRUE(config["gpu_index"].IsNull());
  EXPECT_EQ(config["parallel_decompressor_count"].as<int>(), 0);
  EXPECT_EQ(config["plots_refresh_parameter"]["retry_invalid_seconds"].as<int>(), 1200);
}

TEST_F(PlotDirectoriesTest, UpdateWritesOnlyTheGivenSettings) {
  write_config("directories: []\nharvester:\n  gpu_index: 3\n");
  PlotsRefreshParameter refresh;
  // One field is changed and the rest keep the record's defaults. The record is stored whole,
  // which is why batch_size 300 appears in the file although the test never sets it.
  refresh.interval_seconds = qvrx_rs::uint32(60);
  update_harvester_config(root_.path(), {.use_gpu_harvesting = true, .refresh_parameter = refresh});
  const YAML::Node section = saved()["harvester"];
  EXPECT_EQ(section["gpu_index"].as<int>(), 3);
  EXPECT_TRUE(section["use_gpu_harvesting"].as<bool>());
  EXPECT_EQ(section["plots_refresh_parameter"]["interval_seconds"].as<int>(), 60);
  EXPECT_EQ(section["plots_refresh_parameter"]["batch_size"].as<int>(), 300);
  // The node is const, so looking up an absent key does not add it. An unset option must leave no
  // key behind, not even a null one.
  EXPECT_FALSE(section["enforce_gpu_index"].IsDefined());
}

TEST_F(PlotDirectoriesTest, RemovePlotDeletesAnExistingFileOnly) {
  test::LogCapture log("ruvo.plotting.util");
  const fs::path plot = root_.path() / "x.planet";
  // The file does not exist yet, so this call must pass without an error. It still logs, which is
  // why two lines are expected for a single deletion.
  remove_plot(plot);
  test::write_text(plot, "x");
  remove_plot(plot);
  EXPECT_FALSE(fs::exists(plot));
  EXPECT_EQ(log.count("remove_plot "), 2u);
}

}  // namespace
}  // namespace ruvo::plotting
