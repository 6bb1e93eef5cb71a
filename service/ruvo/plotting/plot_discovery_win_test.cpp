/*
 * Checks on Windows that one plot folder, listed in config.yaml under three spellings, comes back
 * from get_plot_filenames as a single entry. The test writes one plot file and the configuration
 * into a temporary root, then compares the number of entries, the key and the list of files.
 */
#include <cwctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/plotting/plot_discovery.hpp"
#include "ruvo/plotting/plotting_test_support.hpp"
#include "ruvo/util/default_root.hpp"
#include "base/path_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::plotting {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::wstring in_case(std::wstring text, bool upper) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(upper ? std::towupper(c) : std::towlower(c));
  return text;
}

// "C:\Plots" from a folder picker and "c:\plots" typed: one folder to
// Windows, so one entry, under the first spelling, its plots listed once.
TEST(PlotFolderIdentityWindowsTest, OneFolderInTwoLetterCasesIsOneFolder) {
  quorvex::test::TempDir root;
  const fs::path base = fs::canonical(root.path());
  const fs::path folder = base / fs::path(u8"Pl\u00f6ts");
  test::write_text(folder / "a.planet", "x");
  const fs::path lower = in_case(folder.native(), false);
  // Differs from the first spelling in its trailing backslash as well as in its letter case.
  const fs::path upper = in_case(folder.native(), true) + L"\\";
  test::write_text(base / "config.yaml", "directories:\n- " + util::path_to_utf8(folder) + "\n- " +
                                             util::path_to_utf8(lower) + "\n- " + util::path_to_utf8(upper) + "\n");
  const PlotFilenames result = get_plot_filenames(base);
  // Must hold before the next lines, which read result.begin().
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.begin()->first, util::resolve_path(folder));
  EXPECT_THAT(result.begin()->second, ElementsAre(folder / "a.planet"));
}

}  // namespace
}  // namespace ruvo::plotting
