#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "support/test_paths.hpp"
#include "ui/core/plot_folder_config.hpp"
#include "ui/core/qt_path.hpp"
#include "ui/test/folder_spellings.hpp"

namespace quorvex::ui::test {

// Letter case and the separator make no other folder; the picker's '/' is
// shown and stored as '\'.
const std::vector<FolderSpellingCase>& folderSpellingCases() {
  static const std::vector<FolderSpellingCase> cases = {
      {"threeSpellingsOfOneFolder", {}, {"Z:/tmp/plots", "z:\\TMP\\plots\\", "Z:\\tmp\\plots"}, {"Z:\\tmp\\plots"}, {}},
      {"storedWithSlashesByAnEarlierRelease", {"Z:/tmp/plots", "Z:\\other"}, {"z:\\tmp\\PLOTS"},
       {"Z:/tmp/plots", "Z:\\other"}, {"Z:\\other"}},
      {"storedWithBackslashes", {"Z:\\tmp\\plots"}, {"Z:/TMP/plots/"}, {"Z:\\tmp\\plots"}, {}},
      {"anotherFolder", {}, {"Z:/tmp/plots", "Z:/tmp/plots2", "Y:/tmp/plots"},
       {"Z:\\tmp\\plots", "Z:\\tmp\\plots2", "Y:\\tmp\\plots"}, {"Z:\\tmp\\plots", "Z:\\tmp\\plots2"}},
  };
  return cases;
}

}  // namespace quorvex::ui::test

namespace quorvex::ui {
namespace {

// config.yaml named with '/', as Qt names the application-data folder, and
// kept from being written by its read-only attribute: Qt's text of the
// failure names the file too, and the member sees it only with '\'.
TEST(PlotFolderConfig, AFileThatCannotBeWrittenIsNamedInTheSystemsSpelling) {
  quorvex::test::TempDir temp;
  const QString file = QDir::fromNativeSeparators(qStringFromPath(temp / "config.yaml"));
  {
    QFile existing(file);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("directories: []\n");
  }
  ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::ReadUser));
  const PlotFolderConfig::Written refused = PlotFolderConfig(file).write({"C:\\Plots"});
  // Writable again, so that the temporary folder can be removed.
  QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                  QFileDevice::WriteUser);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.reason.startsWith(QDir::toNativeSeparators(file) + " cannot be written: "))
      << refused.reason.toStdString();
  EXPECT_FALSE(refused.reason.contains('/')) << refused.reason.toStdString();
}

}  // namespace
}  // namespace quorvex::ui
