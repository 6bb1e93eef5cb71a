#include "ui/core/plot_folder_config.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "support/test_paths.hpp"
#include "ui/core/qt_path.hpp"

namespace quorvex::ui {
namespace {

// A config.yaml that opens but cannot be read: the process's own memory
// from address 0, where nothing is mapped, so the first read fails.
TEST(PlotFolderConfig, AFileWhoseReadFailsIsNotTakenForAnEmptyOne) {
  const QString memory = "/proc/self/mem";
  {
    QFile probe(memory);
    if (!probe.open(QIODevice::ReadOnly)) GTEST_SKIP() << "this system does not open /proc/self/mem";
    probe.readAll();
    if (probe.error() == QFileDevice::NoError) GTEST_SKIP() << "this system reads /proc/self/mem at address 0";
  }
  quorvex::test::TempDir temp;
  const QString file = qStringFromPath(temp / "config.yaml");
  ASSERT_TRUE(QFile::link(memory, file));
  bool changed = false;
  const PlotFolderConfig::Written written = PlotFolderConfig(file).update([&](const std::optional<QStringList>&) {
    changed = true;
    return QStringList{"/p"};
  });
  EXPECT_FALSE(written);
  EXPECT_FALSE(changed) << "the list was changed as if the file held none";
  EXPECT_TRUE(written.reason.startsWith(QDir::toNativeSeparators(file) + " cannot be read: "))
      << written.reason.toStdString();
}

}  // namespace
}  // namespace quorvex::ui
