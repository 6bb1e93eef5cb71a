/*
 * Exercises the directories list of config.yaml and the folder choices built on it, with real
 * files in temporary folders. The PlotFolderConfig tests drive the file alone: quoting, locking,
 * refusals and what a rewrite must preserve. The other tests drive PlotFolders through a Harness,
 * whose disk sizes and picker answers are scripted while config.yaml is really written; they then
 * compare the list in memory with the file. Results of a pick are waited for with waitUntil,
 * because they need not be there when the call returns. Most file comparisons are byte for byte,
 * so spacing and quoting count.
 */
#include "ui/core/plot_folders.hpp"

#include <gmock/gmock.h>
#include <yaml-cpp/yaml.h>

#include <QDir>
#include <filesystem>
#include <functional>
#include <QFile>
#include "ruvo/util/lock.hpp"
#include "ui/core/plot_space.hpp"
#include "ui/test/fakes.hpp"
#include "ui/test/folder_spellings.hpp"

namespace quorvex::ui {
namespace {

using test::Harness;
using test::waitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that is missing or cannot be opened gives empty bytes, just as an empty file does, so a
// comparison with expected content fails instead of stopping the run.
QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Makes the parent folders first, because QFile creates a file but no folders, and replaces what
// the file held. The ASSERT leaves this helper and not the calling test, which goes on with the
// failure recorded. The bytes are flushed when the local QFile is destroyed, so a reader may
// follow at once.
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
  // Single quotes serve while the text has no apostrophe or line break, since YAML takes a
  // backslash inside them literally. The other two need double quotes, where backslashes and inner
  // quotes are escaped: D:\Bob's becomes D:\\Bob's, and the line break becomes \n, which single
  // quotes would fold into a space.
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
  // An empty list has to be written as [], because a bare "directories:" would read back as null
  // and not as a list.
  EXPECT_EQ(PlotFolderConfig::directoriesBlock({}), "directories: []\n");
  EXPECT_EQ(PlotFolderConfig::directoriesBlock({"C:\\Quorvex", "/p"}),
            "directories: \n  - 'C:\\Quorvex'\n  - '/p'\n");
}

TEST(PlotFolderConfig, WritingKeepsEveryOtherKeyInItsPlace) {
  quorvex::test::TempDir temp;
  const QString file = qStringFromPath(temp / "config.yaml");
  // The key stands between others on purpose: a writer that removed it and appended it at the end
  // would keep the values but fail the order check below.
  writeFile(file, "recursive_scan: true\ndirectories:\n  - /old\nrecursive_follow_links: false\n"
                  "pool:\n  hosts: [a, b]\n");
  PlotFolderConfig config(file);
  ASSERT_TRUE(config.write({"/new", "/more"}));
  const YAML::Node written = YAML::Load(readFile(file).toStdString());
  // Collected while iterating the parsed map, which yields the keys in file order, so ElementsAre
  // checks their positions as well as their presence.
  std::vector<std::string> keys;
  for (const auto& entry : written) keys.push_back(entry.first.as<std::string>());
  EXPECT_THAT(keys, ElementsAre("recursive_scan", "directories", "recursive_follow_links", "pool"));
  EXPECT_TRUE(written["recursive_scan"].as<bool>());
  EXPECT_EQ(written["pool"]["hosts"][1].as<std::string>(), "b");
  EXPECT_THAT(*config.read(), ElementsAre("/new", "/more"));

  // A file that holds only the key is exactly its lines.
  const QString alone = qStringFromPath(temp / "alone.yaml");
  // No such file exists yet, so this also shows that write creates it, even for an empty list.
  ASSERT_TRUE(PlotFolderConfig(alone).write({}));
  EXPECT_EQ(readFile(alone), "directories: []\n");
}

TEST(PlotFolderConfig, WaitsForTheServicesLockAndRefusesABrokenFile) {
  quorvex::test::TempDir temp;
  const QString file = qStringFromPath(temp / "config.yaml");
  writeFile(file, "directories: []\n");
  // Held the way the service holds it.
  auto service = ruvo::util::Lockfile::create(temp / "config.yaml", ruvo::util::Seconds{5});
  service.acquire(ruvo::util::Seconds{5}, ruvo::util::Seconds{0.05});
  // The lock stays held through the whole write, so the write has to give up; the 150 ms passed
  // here keeps that short.
  PlotFolderConfig config(file, std::chrono::milliseconds(150));
  const PlotFolderConfig::Written refused = config.write({"/p"});
  EXPECT_FALSE(refused);
  EXPECT_THAT(refused.problem.toStdString(), HasSubstr("is locked by another program; plot folders not written"));
  // A refusal must leave the bytes as they were, with no partial or emptied file behind.
  EXPECT_EQ(readFile(file), "directories: []\n");
  service.release();
  // The same object is used again after the release: a refusal leaves nothing behind that would
  // block a later write.
  EXPECT_TRUE(config.write({"/p"}));

  // The flow list is never closed, so the parser fails. Writing anyway would mean guessing at the
  // other settings or dropping them, hence the refusal and the unchanged bytes checked below.
  writeFile(file, "key: [unclosed\n");
  const PlotFolderConfig::Written broken = config.write({"/q"});
  EXPECT_FALSE(broken);
  EXPECT_TRUE(broken.reason.startsWith(QDir::toNativeSeparators(file) + " cannot be parsed: line "))
      << broken.reason.toStdString();
  EXPECT_EQ(readFile(file), "key: [unclosed\n");
}

TEST(PlotFolderConfig, ARootFolderNamedWithLettersOutsideTheCodePageHoldsTheFile) {
  // %APPDATA% of a member whose profile folder is named so (L with stroke is
  // in no Western code page, the CJK letter in none but East Asian ones).
  quorvex::test::TempDir temp;
  // Nothing in this test creates these folders, so write has to make the whole path before the
  // lock and the file can lie there.
  const QString root = qStringFromPath(temp.path()) + "/" + QString::fromUtf8(u8"\u0141ukasz-\u533a") +
                       "/AppData/Roaming/Quorvex";
  const QString file = root + "/config.yaml";
  // The list holds such letters too, so the contents of the file have to survive the round trip as
  // well as its path.
  const QStringList folders = {QString::fromUtf8(u8"C:\\Plots \u0141ukasz-\u533a"), "D:\\Quorvex"};
  PlotFolderConfig config(file);
  const PlotFolderConfig::Written written = config.write(folders);
  ASSERT_TRUE(written) << written.problem.toStdString();
  // The lock and the file lie in that very folder.
  EXPECT_TRUE(QFile::exists(file + ".lock"));
  // Asked through std::filesystem and not Qt, so the name must also be right for code that opens
  // the file by its native path.
  EXPECT_TRUE(std::filesystem::is_regular_file(pathFromQString(file)));
  ASSERT_TRUE(config.read());
  EXPECT_EQ(*config.read(), folders);
  // The first write created the file; this one has to replace an existing file under the same
  // path.
  EXPECT_TRUE(config.write({"D:\\Quorvex"}));
  EXPECT_THAT(*config.read(), ElementsAre("D:\\Quorvex"));
}

TEST(PlotFolderConfig, ALockThatCannotBeTakenSaysWhy) {
  quorvex::test::TempDir temp;
  const QString file = qStringFromPath(temp / "config.yaml");
  writeFile(file, "directories: []\n");
  // No one holds it, but no lock file can be opened there.
  ASSERT_TRUE(QDir().mkpath(file + ".lock"));
  // A folder occupies the name of the lock file, so opening it fails although nobody holds the
  // lock.
  const PlotFolderConfig::Written refused = PlotFolderConfig(file, std::chrono::milliseconds(150)).write({"/p"});
  EXPECT_FALSE(refused);
  EXPECT_THAT(refused.problem.toStdString(), HasSubstr("could not take the lock of " + file.toStdString() +
                                                       ": cannot open lock file"));
  // The two causes must stay apart in the text: closing another program would not help a member
  // whose lock file cannot be opened.
  EXPECT_THAT(refused.problem.toStdString(), Not(HasSubstr("locked by another")));
  EXPECT_EQ(readFile(file), "directories: []\n");
}

class Folders : public ::testing::Test {
 protected:
  // A new folder, in the system's spelling (as the folder picker's answers
  // are shown and stored).
  QString dir(const QString& name) {
    const QString path = QDir::toNativeSeparators(qStringFromPath(h.temp.path()) + "/" + name);
    QDir().mkpath(path);
    return path;
  }
  // Must be declared before folders, which is built from h.context and is destroyed first, while
  // the context still exists.
  Harness h;
  PlotFolders folders{h.context};
};

TEST_F(Folders, ReadPicksTheFirstFolderWithRoomForAPlot) {
  const QString small = dir("small"), big = dir("big");
  writeFile(h.context.paths.configFile,
            ("directories:\n  - " + small + "\n  - " + big + "\n").toUtf8());
  // A plot needs 101.4 GiB, so the 50 GiB of the first folder are too few and the 200 GiB of the
  // second suffice. Being passed over as the destination does not take a folder off the list.
  h.disks.listed = {{small, qint64(50 * kGiB)}, {big, qint64(200 * kGiB)}};
  folders.readPlotFolders();
  EXPECT_THAT(folders.plotFolders(), ElementsAre(small, big));
  EXPECT_EQ(folders.destinationFolder(), big);
}

TEST_F(Folders, AFolderOnAMissingVolumeEndsTheDestinationChoice) {
  const QString good = dir("good");
  writeFile(h.context.paths.configFile, ("directories:\n  - /gone/plots\n  - " + good + "\n").toUtf8());
  // No listed volume holds /gone/plots. The search stops there and does not go on to the next
  // folder, although that one has 200 GiB free; both stay listed.
  h.disks.listed = {{good, qint64(200 * kGiB)}};
  folders.readPlotFolders();
  EXPECT_EQ(folders.plotFolders().size(), 2);
  EXPECT_FALSE(folders.destinationFolder().has_value());
}

TEST_F(Folders, DefaultsOnOneBigVolumeServeAsBothFolders) {
  const QString c = dir("c");
  // One volume can hold both folders from 340.4 GiB on, so 400 GiB are enough and no second volume
  // is needed.
  h.disks.listed = {{c, qint64(400 * kGiB)}};
  folders.ensureDefaultFolders();
  const QString made = QDir::toNativeSeparators(c + "/Quorvex");
  EXPECT_EQ(folders.temporaryFolder(), made);
  EXPECT_EQ(folders.destinationFolder(), made);
  // The two folders are remembered in different places: the temporary one in the preferences, the
  // destination in config.yaml.
  EXPECT_EQ(h.preferences.text("lastTempPath"), made);
  EXPECT_EQ(readFile(h.context.paths.configFile), "directories: \n  - '" + made.toUtf8() + "'\n");
}

TEST_F(Folders, DefaultsSplitOverTwoSmallerVolumesAndSkipAFileNamedQuorvex) {
  const QString blocked = dir("blocked"), c = dir("c"), d = dir("d");
  writeFile(blocked + "/Quorvex", "not a folder");
  // The volume with 900 GiB is lost because a file takes the name Quorvex there. Of the rest, 200
  // GiB is below the 239 a temporary folder needs but above the 101.4 of a plot, so c becomes the
  // destination. The 300 GiB of d suffice for the temporary folder, but not for both at 340.4.
  h.disks.listed = {{blocked, qint64(900 * kGiB)}, {c, qint64(200 * kGiB)}, {d, qint64(300 * kGiB)}};
  folders.ensureDefaultFolders();
  EXPECT_EQ(folders.destinationFolder(), QDir::toNativeSeparators(c + "/Quorvex"));
  EXPECT_EQ(folders.temporaryFolder(), QDir::toNativeSeparators(d + "/Quorvex"));
}

TEST_F(Folders, CountsOnlyNamesEndingInDotPlanet) {
  const QString plots = dir("plots");
  // The suffix is matched with its letter case and at the very end of the name, so b.PLANET and
  // c.planet.tmp do not count and one of the three remains.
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
  // One answer left means both picks of a have been handed out and b is still waiting.
  ASSERT_TRUE(waitUntil([&] { return h.picker.answers.size() == 1; }));
  // A duplicate pick changes nothing that could be waited for, so the event loop runs a little
  // longer to let a wrong second entry show up.
  test::spin(20);
  EXPECT_THAT(folders.plotFolders(), ElementsAre(a));
  folders.addDestinationFolder();
  ASSERT_TRUE(waitUntil([&] { return folders.plotFolders().size() == 2; }));
  // Unlike addPlotFolder, this call also makes the picked folder the destination, ahead of a,
  // which is listed first.
  EXPECT_EQ(folders.destinationFolder(), b);

  folders.removePlotFolder(b);
  // Removing the destination leaves none; the remaining folder a is not moved up in its place.
  EXPECT_FALSE(folders.destinationFolder().has_value());
  folders.removePlotFolder(a);
  EXPECT_EQ(readFile(h.context.paths.configFile), "directories: []\n");
}

// config.yaml as a member's hand left it half edited: it does not parse, and
// its other settings must survive.
constexpr const char* kUnparseable = "directories: [\nrecursive_scan: true\n";

// What the member is told when the plot folders are not stored, and why.
QString notSavedText(const Harness& h) {
  const auto open = h.presenter.dialogs.find("plotFoldersNotSaved");
  // An empty text stands for a dialog that was not opened or has no paragraph, so the callers'
  // startsWith checks fail without reading past the end.
  if (open == h.presenter.dialogs.end() || open->second.paragraphs.empty()) return {};
  return open->second.paragraphs[0].text;
}

// A change that config.yaml does not take is not shown: the list and the
// destination stay what is stored, the file is left alone, and the member is
// told why. Once the file parses again, the same change is stored.
TEST(FoldersNotStored, AnAddOrARemovalThatCannotBeStoredChangesNothingAndSaysWhy) {
  struct Case {
    const char* name;
    // Called twice per case, against the broken file and then the mended one. The folders come in
    // as arguments because they are made anew for each case.
    std::function<void(PlotFolders&, const QString& stored, const QString& picked)> change;
    // The list after the same change once the file parses again.
    std::function<QStringList(const QString& stored, const QString& picked)> afterwards;
  };
  const Case cases[] = {
      {"addAPlotFolder", [](PlotFolders& f, const QString&, const QString&) { f.addPlotFolder(); },
       [](const QString& stored, const QString& picked) { return QStringList{stored, picked}; }},
      {"addADestination", [](PlotFolders& f, const QString&, const QString&) { f.addDestinationFolder(); },
       [](const QString& stored, const QString& picked) { return QStringList{stored, picked}; }},
      {"removeTheDestination", [](PlotFolders& f, const QString& stored, const QString&) { f.removePlotFolder(stored); },
       [](const QString&, const QString&) { return QStringList{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Harness per case brings its own files and its own record of opened dialogs, on which
    // the count at the end of the loop depends.
    Harness h;
    const QString root = qStringFromPath(h.temp.path());
    const QString stored = QDir::toNativeSeparators(root + "/stored"), picked = QDir::toNativeSeparators(root + "/picked");
    QDir().mkpath(stored);
    QDir().mkpath(picked);
    const QString file = h.context.paths.configFile;
    ASSERT_TRUE(PlotFolderConfig(file).write({stored}));
    h.disks.listed = {{root, qint64(200 * kGiB)}};
    PlotFolders folders(h.context);
    folders.readPlotFolders();
    // A precondition for the checks below: that the destination stays proves something only if it
    // was set before the file broke.
    ASSERT_EQ(folders.destinationFolder(), stored);

    // Broken after the read, so PlotFolders still holds a good list in memory and the failure
    // first meets the change itself.
    writeFile(file, kUnparseable);
    // The removal asks for no folder and leaves this answer unused; the assignment before the
    // second try replaces it.
    h.picker.answers = {picked};
    c.change(folders, stored, picked);
    EXPECT_TRUE(waitUntil([&] { return h.presenter.isOpen("plotFoldersNotSaved"); }));
    EXPECT_TRUE(notSavedText(h).startsWith("The plot folders could not be saved: " + QDir::toNativeSeparators(file) +
                                           " cannot be parsed: line "))
        << notSavedText(h).toStdString();
    EXPECT_THAT(folders.plotFolders(), ElementsAre(stored));
    EXPECT_EQ(folders.destinationFolder(), stored);
    EXPECT_EQ(readFile(file), kUnparseable);
    // Closing the dialog does not take it out of the presenter's record of opened dialogs.
    h.presenter.press("plotFoldersNotSaved", "ok");
    EXPECT_FALSE(h.presenter.isOpen("plotFoldersNotSaved"));

    // The mended file lists the same folder plus an unrelated key, which the rewrite must carry
    // over.
    writeFile(file, "directories:\n  - '" + stored.toUtf8() + "'\nrecursive_scan: true\n");
    h.picker.answers = {picked};
    c.change(folders, stored, picked);
    const QStringList expected = c.afterwards(stored, picked);
    ASSERT_TRUE(waitUntil([&] { return folders.plotFolders() == expected; }));
    // Read through a separate object, so the file itself has to agree with the list in memory.
    EXPECT_EQ(PlotFolderConfig(file).read(), expected);
    EXPECT_THAT(readFile(file).toStdString(), HasSubstr("recursive_scan: true"));
    // The one entry comes from the failed first try; a second would mean that the successful
    // change raised the dialog again.
    EXPECT_EQ(h.presenter.opened.size(), 1) << "a stored change told as not stored";
  }
}

// Folders stored while Quorvex runs (by hand, or into a file that could not
// be read at the start) stay when the member adds or removes one: the change
// is made to what is stored, and the list then shows that.
TEST(FoldersNotStored, FoldersStoredMeanwhileStayThroughAnAddOrARemoval) {
  Harness h;
  const QString root = qStringFromPath(h.temp.path());
  const auto folder = [&root](const char* name) {
    const QString path = QDir::toNativeSeparators(root + "/" + name);
    QDir().mkpath(path);
    return path;
  };
  const QString kept = folder("kept"), picked = folder("picked"), byHand = folder("byHand");
  const QString file = h.context.paths.configFile;
  // Unreadable from the start, so the list in memory begins empty and says nothing about what the
  // file will hold later.
  writeFile(file, kUnparseable);
  h.disks.listed = {{root, qint64(200 * kGiB)}};
  PlotFolders folders(h.context);
  folders.readPlotFolders();
  ASSERT_TRUE(folders.plotFolders().isEmpty());

  writeFile(file, "directories:\n  - '" + kept.toUtf8() + "'\nrecursive_scan: true\n");  // mended by hand
  h.picker.answers = {picked};
  folders.addPlotFolder();
  ASSERT_TRUE(waitUntil([&] { return !folders.plotFolders().isEmpty(); }));
  // kept was never read into memory before the pick: the add takes the stored {kept} and appends
  // picked. Building on the empty list in memory would have erased kept from the file.
  EXPECT_THAT(folders.plotFolders(), ElementsAre(kept, picked));
  EXPECT_EQ(PlotFolderConfig(file).read(), (QStringList{kept, picked}));

  // Written without the knowledge of folders, whose list is still {kept, picked}. Removing kept
  // from that list would store {picked} and lose byHand.
  ASSERT_TRUE(PlotFolderConfig(file).write({kept, picked, byHand}));
  folders.removePlotFolder(kept);
  EXPECT_THAT(folders.plotFolders(), ElementsAre(picked, byHand));
  EXPECT_EQ(PlotFolderConfig(file).read(), (QStringList{picked, byHand}));
  EXPECT_THAT(readFile(file).toStdString(), HasSubstr("recursive_scan: true"));
  // Covers the first read too: finding the file unreadable opens no dialog as long as no change is
  // refused.
  EXPECT_TRUE(h.presenter.opened.isEmpty());
}

// Default folders chosen at the first start that config.yaml does not take
// are not shown as the destination; the member is told once.
TEST(FoldersNotStored, DefaultsThatCannotBeStoredAreToldOnceAndNotShown) {
  struct Case {
    const char* name;
    bool temporaryChosen;  // by the member in an earlier run
  };
  for (const Case c : {Case{"oneVolumeForBoth", false}, Case{"destinationOnly", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    const QString root = qStringFromPath(h.temp.path());
    const QString big = root + "/big", other = root + "/other";
    QDir().mkpath(big);
    QDir().mkpath(other);
    const QString file = h.context.paths.configFile;
    writeFile(file, kUnparseable);
    // Without a temporary folder, the 400 GiB of big exceed the 340.4 needed for both, so one
    // volume would serve twice.
    h.disks.listed = {{big, qint64(400 * kGiB)}, {other, qint64(300 * kGiB)}};
    PlotFolders folders(h.context);
    // Set before the defaults are chosen, so that just the destination is left to choose.
    if (c.temporaryChosen) folders.setTemporaryFolder(QDir::toNativeSeparators(root));
    folders.readPlotFolders();
    folders.ensureDefaultFolders();
    // Compared as a whole list, so a second dialog fails the test, be it from the read or from
    // choosing two folders at once.
    EXPECT_EQ(h.presenter.opened, QStringList{"plotFoldersNotSaved"});
    EXPECT_TRUE(notSavedText(h).startsWith("The plot folders could not be saved: " + QDir::toNativeSeparators(file)))
        << notSavedText(h).toStdString();
    EXPECT_TRUE(folders.plotFolders().isEmpty());
    EXPECT_FALSE(folders.destinationFolder().has_value());
    EXPECT_EQ(readFile(file), kUnparseable);
  }
}

// One folder is listed once whatever its spelling, as the service tells
// folders apart (the table of each platform), also against the folders an
// earlier release stored; the removal finds it in any spelling.
TEST(FolderSpellings, OneFolderIsListedOnceAndRemovedInAnySpelling) {
  for (const test::FolderSpellingCase& c : test::folderSpellingCases()) {
    SCOPED_TRACE(c.name);
    Harness h;
    // With nothing stored the case starts without writing a file, so the first pick also has to
    // create it.
    if (!c.stored.isEmpty()) {
      ASSERT_TRUE(PlotFolderConfig(h.context.paths.configFile).write(c.stored));
    }
    PlotFolders folders(h.context);
    folders.readPlotFolders();
    h.picker.answers.assign(c.picked.begin(), c.picked.end());
    // The picks are started without waiting in between; they have to be handled in the order of
    // the answers, since the expected list is ordered.
    for (qsizetype i = 0; i < c.picked.size(); ++i) folders.addPlotFolder();
    ASSERT_TRUE(waitUntil([&] { return h.picker.answers.empty(); }));
    // An empty queue shows that the last answer was handed out, not that its effect is complete,
    // and a duplicate would leave no change to wait for.
    test::spin(20);
    EXPECT_EQ(folders.plotFolders(), c.listed);
    EXPECT_EQ(PlotFolderConfig(h.context.paths.configFile).read(), c.listed);
    // The last pick need not be spelled as the list shows it: in the POSIX table "/tmp//plots" has
    // to remove the listed "/tmp/plots".
    folders.removePlotFolder(c.picked.last());
    EXPECT_EQ(folders.plotFolders(), c.afterRemoval);
    EXPECT_EQ(PlotFolderConfig(h.context.paths.configFile).read(), c.afterRemoval);
  }
}

TEST_F(Folders, ThePickerOpensInTheFolderPickedLastElseTheHomeFolder) {
  const QString a = dir("a"), b = dir("b");
  // The nullopt stands for a picker closed without a choice.
  h.picker.answers = {a, std::nullopt, b};
  folders.addPlotFolder();
  ASSERT_TRUE(waitUntil([&] { return folders.plotFolders().size() == 1; }));
  folders.browseTempFolder();  // cancelled
  // The cancelled pick changes no folder, so its end is seen from the queue: b alone is left.
  ASSERT_TRUE(waitUntil([&] { return h.picker.answers.size() == 1; }));
  folders.addDestinationFolder();
  ASSERT_TRUE(waitUntil([&] { return folders.destinationFolder() == b; }));
  // Deletes the folder picked last, so the next picker cannot open there and has to fall back to
  // the home folder.
  QDir(b).removeRecursively();
  folders.browseTempFolder();
  EXPECT_THAT(h.picker.startFolders, ElementsAre(QDir::homePath(), a, a, QDir::homePath()))
      << "first pick, after a pick, after a cancel, after the last folder was removed";

  // A later run starts in the temporary folder remembered from this one.
  const QString remembered = dir("remembered");
  h.preferences.setValue("lastTempPath", remembered);
  // A second object on the same context plays the later run; what it knows of the earlier one
  // comes through the preferences.
  PlotFolders later(h.context);
  later.browseTempFolder();
  EXPECT_EQ(h.picker.startFolders.last(), remembered);
}

TEST_F(Folders, CleaningLeavesTheFoldersOfRunningTasksAlone) {
  const QString temporary = dir("tmp"), busy = dir("busy"), idle = dir("idle");
  // One file to clean and one to keep in each folder, so a wrong folder and a wrong kind of file
  // can be told apart.
  for (const QString& folder : {temporary, busy, idle}) {
    writeFile(folder + "/work.tmp", "x");
    writeFile(folder + "/keep.planet", "x");
  }
  folders.setTemporaryFolder(temporary);
  h.picker.answers = {busy, idle};
  folders.addPlotFolder();
  folders.addPlotFolder();
  ASSERT_TRUE(waitUntil([&] { return folders.plotFolders().size() == 2; }));

  // Of the three folders just idle is not named as in use, so its work.tmp goes while its finished
  // plot stays.
  folders.cleanTemporaryFiles({temporary, busy});
  EXPECT_TRUE(QFile::exists(temporary + "/work.tmp"));
  EXPECT_TRUE(QFile::exists(busy + "/work.tmp"));
  EXPECT_FALSE(QFile::exists(idle + "/work.tmp"));
  EXPECT_TRUE(QFile::exists(idle + "/keep.planet"));
  ASSERT_EQ(h.presenter.notices.size(), 1);
  // Just the beginning is compared, as folders were left out this time; the later run, which
  // leaves out none, must give exactly this text.
  EXPECT_TRUE(h.presenter.notices[0].startsWith("The temporary files have been cleaned"));

  folders.cleanTemporaryFiles({});
  EXPECT_FALSE(QFile::exists(busy + "/work.tmp"));
  EXPECT_EQ(h.presenter.notices[1], "The temporary files have been cleaned");
}

}  // namespace
}  // namespace quorvex::ui
