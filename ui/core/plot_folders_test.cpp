#include "ui/core/plot_folders.hpp"

#include <gmock/gmock.h>
#include <yaml-cpp/yaml.h>

#include <QDir>
#include <QFile>
#include "ruvo/util/lock.hpp"
#include "ui/core/plot_space.hpp"
#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using test::Harness;
using test::waitUntil;
using ::testing::ElementsAre;

QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

TEST(PlotFolderConfig, QuotesFoldersAsTheServiceReadsThem) {
  struct Case {
    QString folder;
    QByteArray quoted;
  };
  const Case cases[] = {
      {"C:\\Quorvex", "'C:\\Quorvex'"},
      {"/mnt/plots", "'/mnt/plots'"},
      {"D:\\Bob's \"plots\"", "\"D:\\\\Bob's \\\"plots\\\"\""},
      {"/odd\nname", "\"/odd\\nname\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlotFolderConfig::quoteFolder(c.folder), c.quoted) << c.folder.toStdString();
    // Whatever the quoting, YAML reads the folder back unchanged.
    const YAML::Node back = YAML::Load(("- " + c.quoted).toStdString());
    EXPECT_EQ(QString::fromStdString(back[0].as<std::string>()), c.folder);
  }
  EXPECT_EQ(PlotFolderConfig::directoriesBlock({}), "directories: []\n");
  EXPECT_EQ(PlotFolderConfig::directoriesBlock({"C:\\Quorvex", "/p"}),
            "directories: \n  - 'C:\\Quorvex'\n  - '/p'\n");
}

TEST(PlotFolderConfig, WritingKeepsEveryOtherKeyInItsPlace) {
  quorvex::test::TempDir temp;
  const QString file = QString::fromStdString((temp / "config.yaml").string());
  writeFile(file, "recursive_scan: true\ndirectories:\n  - /old\nrecursive_follow_links: false\n"
                  "pool:\n  hosts: [a, b]\n");
  PlotFolderConfig config(file);
  ASSERT_TRUE(config.write({"/new", "/more"}));
  const YAML::Node written = YAML::LoadFile(file.toStdString());
  std::vector<std::string> keys;
  for (const auto& entry : written) keys.push_back(entry.first.as<std::string>());
  EXPECT_THAT(keys, ElementsAre("recursive_scan", "directories", "recursive_follow_links", "pool"));
  EXPECT_TRUE(written["recursive_scan"].as<bool>());
  EXPECT_EQ(written["pool"]["hosts"][1].as<std::string>(), "b");
  EXPECT_THAT(*config.read(), ElementsAre("/new", "/more"));

  // A file that holds only the key is exactly its lines.
  const QString alone = QString::fromStdString((temp / "alone.yaml").string());
  ASSERT_TRUE(PlotFolderConfig(alone).write({}));
  EXPECT_EQ(readFile(alone), "directories: []\n");
}

TEST(PlotFolderConfig, WaitsForTheServicesLockAndRefusesABrokenFile) {
  quorvex::test::TempDir temp;
  const QString file = QString::fromStdString((temp / "config.yaml").string());
  writeFile(file, "directories: []\n");
  // Held the way the service holds it.
  auto service = ruvo::util::Lockfile::create(temp / "config.yaml", ruvo::util::Seconds{5});
  service.acquire(ruvo::util::Seconds{5}, ruvo::util::Seconds{0.05});
  PlotFolderConfig config(file, std::chrono::milliseconds(150));
  EXPECT_FALSE(config.write({"/p"}));
  EXPECT_EQ(readFile(file), "directories: []\n");
  service.release();
  EXPECT_TRUE(config.write({"/p"}));

  writeFile(file, "key: [unclosed\n");
  EXPECT_FALSE(config.write({"/q"}));
  EXPECT_EQ(readFile(file), "key: [unclosed\n");
}

class Folders : public ::testing::Test {
 protected:
  QString dir(const QString& name) {
    const QString path = QString::fromStdString(h.temp.path().string()) + "/" + name;
    QDir().mkpath(path);
    return path;
  }
  Harness h;
  PlotFolders folders{h.context};
};

TEST_F(Folders, ReadPicksTheFirstFolderWithRoomForAPlot) {
  const QString small = dir("small"), big = dir("big");
  writeFile(h.context.paths.configFile,
            ("directories:\n  - " + small + "\n  - " + big + "\n").toUtf8());
  h.disks.listed = {{small, qint64(50 * kGiB)}, {big, qint64(200 * kGiB)}};
  folders.readPlotFolders();
  EXPECT_THAT(folders.plotFolders(), ElementsAre(small, big));
  EXPECT_EQ(folders.destinationFolder(), big);
}

TEST_F(Folders, AFolderOnAMissingVolumeEndsTheDestinationChoice) {
  const QString good = dir("good");
  writeFile(h.context.paths.configFile, ("directories:\n  - /gone/plots\n  - " + good + "\n").toUtf8());
  h.disks.listed = {{good, qint64(200 * kGiB)}};
  folders.readPlotFolders();
  EXPECT_EQ(folders.plotFolders().size(), 2);
  EXPECT_FALSE(folders.destinationFolder().has_value());
}

TEST_F(Folders, DefaultsOnOneBigVolumeServeAsBothFolders) {
  const QString c = dir("c");
  h.disks.listed = {{c, qint64(400 * kGiB)}};
  folders.ensureDefaultFolders();
  const QString made = c + "/Quorvex";
  EXPECT_EQ(folders.temporaryFolder(), made);
  EXPECT_EQ(folders.destinationFolder(), made);
  EXPECT_EQ(h.preferences.text("lastTempPath"), made);
  EXPECT_EQ(readFile(h.context.paths.configFile), "directories: \n  - '" + made.toUtf8() + "'\n");
}

TEST_F(Folders, DefaultsSplitOverTwoSmallerVolumesAndSkipAFileNamedQuorvex) {
  const QString blocked = dir("blocked"), c = dir("c"), d = dir("d");
  writeFile(blocked + "/Quorvex", "not a folder");
  h.disks.listed = {{blocked, qint64(900 * kGiB)}, {c, qint64(200 * kGiB)}, {d, qint64(300 * kGiB)}};
  folders.ensureDefaultFolders();
  EXPECT_EQ(folders.destinationFolder(), c + "/Quorvex");
  EXPECT_EQ(folders.temporaryFolder(), d + "/Quorvex");
}

TEST_F(Folders, CountsOnlyNamesEndingInDotPlanet) {
  const QString plots = dir("plots");
  for (const char* name : {"a.planet", "b.PLANET", "c.planet.tmp"}) writeFile(plots + "/" + name, "x");
  h.picker.answers = {plots};
  folders.addPlotFolder();
  ASSERT_TRUE(waitUntil([&] { return !folders.plotFolders().isEmpty(); }));
  EXPECT_EQ(folders.localPlanetCount(), 1);
}

TEST_F(Folders, AddingAndRemovingRewritesTheFile) {
  const QString a = dir("a"), b = dir("b");
  h.picker.answers = {a, a, b};
  folders.addPlotFolder();
  folders.addPlotFolder();  // listed already: nothing changes
  ASSERT_TRUE(waitUntil([&] { return h.picker.answers.size() == 1; }));
  test::spin(20);
  EXPECT_THAT(folders.plotFolders(), ElementsAre(a));
  folders.addDestinationFolder();
  ASSERT_TRUE(waitUntil([&] { return folders.plotFolders().size() == 2; }));
  EXPECT_EQ(folders.destinationFolder(), b);

  folders.removePlotFolder(b);
  EXPECT_FALSE(folders.destinationFolder().has_value());
  folders.removePlotFolder(a);
  EXPECT_EQ(readFile(h.context.paths.configFile), "directories: []\n");
}

TEST_F(Folders, ThePickerOpensInTheFolderPickedLastElseTheHomeFolder) {
  const QString a = dir("a"), b = dir("b");
  h.picker.answers = {a, std::nullopt, b};
  folders.addPlotFolder();
  ASSERT_TRUE(waitUntil([&] { return folders.plotFolders().size() == 1; }));
  folders.browseTempFolder();  // cancelled
  ASSERT_TRUE(waitUntil([&] { return h.picker.answers.size() == 1; }));
  folders.addDestinationFolder();
  ASSERT_TRUE(waitUntil([&] { return folders.destinationFolder() == b; }));
  QDir(b).removeRecursively();
  folders.browseTempFolder();
  EXPECT_THAT(h.picker.startFolders, ElementsAre(QDir::homePath(), a, a, QDir::homePath()))
      << "first pick, after a pick, after a cancel, after the last folder was removed";

  // A later run starts in the temporary folder remembered from this one.
  const QString remembered = dir("remembered");
  h.preferences.setValue("lastTempPath", remembered);
  PlotFolders later(h.context);
  later.browseTempFolder();
  EXPECT_EQ(h.picker.startFolders.last(), remembered);
}

TEST_F(Folders, CleaningLeavesTheFoldersOfRunningTasksAlone) {
  const QString temporary = dir("tmp"), busy = dir("busy"), idle = dir("idle");
  for (const QString& folder : {temporary, busy, idle}) {
    writeFile(folder + "/work.tmp", "x");
    writeFile(folder + "/keep.planet", "x");
  }
  folders.setTemporaryFolder(temporary);
  h.picker.answers = {busy, idle};
  folders.addPlotFolder();
  folders.addPlotFolder();
  ASSERT_TRUE(waitUntil([&] { return folders.plotFolders().size() == 2; }));

  folders.cleanTemporaryFiles({temporary, busy});
  EXPECT_TRUE(QFile::exists(temporary + "/work.tmp"));
  EXPECT_TRUE(QFile::exists(busy + "/work.tmp"));
  EXPECT_FALSE(QFile::exists(idle + "/work.tmp"));
  EXPECT_TRUE(QFile::exists(idle + "/keep.planet"));
  ASSERT_EQ(h.presenter.notices.size(), 1);
  EXPECT_TRUE(h.presenter.notices[0].startsWith("The temporary files have been cleaned"));

  folders.cleanTemporaryFiles({});
  EXPECT_FALSE(QFile::exists(busy + "/work.tmp"));
  EXPECT_EQ(h.presenter.notices[1], "The temporary files have been cleaned");
}

}  // namespace
}  // namespace quorvex::ui
