#pragma once
// Spellings of plot folders and whether the platform takes them for one
// folder: the table of each platform (ui/core/plot_folders_{win,posix}_test.cpp)
// for the duplicate check of the plot folders (ui/core/plot_folders_test.cpp).

#include <QStringList>
#include <vector>

namespace quorvex::ui::test {

struct FolderSpellingCase {
  const char* name;
  QStringList stored;        // in config.yaml before the start (an earlier release's)
  QStringList picked;        // answered by the folder picker, one "Add Directory" each
  QStringList listed;        // the plot folders after the picks, as shown and stored
  QStringList afterRemoval;  // after removing the last folder picked
};

const std::vector<FolderSpellingCase>& folderSpellingCases();

}  // namespace quorvex::ui::test
