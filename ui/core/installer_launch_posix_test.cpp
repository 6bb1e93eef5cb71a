#include "ui/core/installer_launch.hpp"

#include <gmock/gmock.h>

#include <QFile>

#include "support/test_paths.hpp"

namespace quorvex::ui {
namespace {

// A download arrives without the execute bit; it is made runnable for its
// owner only: nobody else may run or change a file that is about to run.
TEST(InstallerLaunch, MakesTheDownloadRunnableForItsOwnerOnly) {
  quorvex::test::TempDir temp;
  const QString path = QString::fromStdString((temp / "Quorvex_Setup.exe").string());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                              QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther));
  EXPECT_EQ(prepareInstallerForStart(path), std::nullopt);
  EXPECT_EQ(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  EXPECT_NE(prepareInstallerForStart(path + ".missing"), std::nullopt);
}

}  // namespace
}  // namespace quorvex::ui
