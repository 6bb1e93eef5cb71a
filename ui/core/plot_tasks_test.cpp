/*
 * Exercises the free-space check with a table of volumes, then drives plot tasks end to end
 * through a signed-in home controller. The fixture prepares folders, a fake volume and a picker
 * answer; each task test then sets STUB_DAEMON_* variables where it needs them and calls
 * startPlotTask(). The stub's output and exit come back through the event loop, so results are
 * awaited with waitUntil before they are compared. The variables have to be set before the start,
 * because the stub acts on them while it runs.
 */
#include "ui/core/plot_tasks.hpp"

#include <gmock/gmock.h>

#include <QDir>

#include "ui/core/plot_space.hpp"
#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using test::Harness;
using test::SignedIn;
using test::waitUntil;

// One row of the space table; an empty error text means that the folder passes.
struct SpaceCase {
  friend void PrintTo(const SpaceCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  double temporaryGiB;
  double destinationGiB;  // < 0: the same volume as the temporary folder
  const char* temporaryError;
  const char* destinationError;
};

class SpaceChecks : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceChecks, StartOnlyWithRoomEnough) {
  const SpaceCase& c = GetParam();
  const Volume temporary{"/t", static_cast<qint64>(c.temporaryGiB * kGiB)};
  // A negative size copies the temporary volume, path included, so both folders share one volume
  // and the joint limit of 340.4G applies instead of the two single ones.
  const Volume destination = c.destinationGiB < 0 ? temporary : Volume{"/d", static_cast<qint64>(c.destinationGiB * kGiB)};
  const SpaceVerdict verdict = checkPlotSpace(temporary, destination);
  EXPECT_EQ(verdict.temporaryError, QString(c.temporaryError));
  EXPECT_EQ(verdict.destinationError, QString(c.destinationError));
}

// The rows sit on both sides of each limit: 239 passes and 238.9 fails for the temporary folder,
// 101.3 misses the 101.4 of the destination. On one volume the needs add up, 239 + 101.4 = 340.4,
// and the shortage is reported as a temporary error alone.
INSTANTIATE_TEST_SUITE_P(
    Volumes, SpaceChecks,
    ::testing::Values(
        SpaceCase{"oneVolumeTooSmall", 300, -1, "Temporary path and destination path should have 340.4G at least", ""},
        SpaceCase{"oneVolumeJustAbove", 340.41, -1, "", ""},
        SpaceCase{"temporaryExactly239", 239, 150, "", ""},
        SpaceCase{"temporaryTooSmall", 238.9, 150, "Temporary path should have 239G at least", ""},
        SpaceCase{"destinationTooSmall", 300, 101.3, "", "Destination path should have 101.4G at least"}),
    [](const auto& info) { return std::string(info.param.name); });

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qStringFromPath(h.temp.path());
    QDir().mkpath(root + "/tmp");
    QDir().mkpath(root + "/dest");
    h.preferences.setValue("isFirst", false);
    // No volumes while the home screen starts, so no default folders are made.
    member = std::make_unique<SignedIn>(h);
    // 400 GiB is above the 340.4G that two folders on one volume need, so starts pass the space
    // check unless a test lists less.
    h.disks.listed = {{root, qint64(400 * kGiB)}};
    home().folders().setTemporaryFolder(root + "/tmp");
    // The answer has to be in place before addDestinationFolder(), which takes the folder from the
    // picker.
    h.picker.answers = {root + "/dest"};
    home().folders().addDestinationFolder();
    ASSERT_TRUE(waitUntil([&] { return home().folders().destinationFolder() == QDir::toNativeSeparators(root + "/dest"); }));
  }
  // Ends the signed-in session while the harness it was built on still exists.
  void TearDown() override { member.reset(); }
  HomeController& home() { return member->home(); }
  // Reads the list anew at each call, so polling lambdas see changes. They test size() first,
  // since && then keeps them from indexing an empty list.
  const std::vector<PlotTask>& tasks() { return home().tasks().tasks(); }

  Harness h;
  QString root;
  std::unique_ptr<SignedIn> member;
};

TEST_F(Tasks, ARunShowsItsIdentifierAndProgressAndOffersAnother) {
  // Each "|" parts two output lines. The last one carries no number and must leave the progress at
  // 0.25.
  qputenv("STUB_DAEMON_LINES", "ID: 3f0a|Progress update: 0.25|Progress update: x");
  home().startPlotTask();
  ASSERT_TRUE(waitUntil([&] { return tasks().size() == 1 && tasks()[0].status == "ok"; }));
  EXPECT_EQ(tasks()[0].message, "3f0a");
  EXPECT_DOUBLE_EQ(tasks()[0].progress, 0.25);
  // The picked destination is kept as the system writes it.
  const QString destination = QDir::toNativeSeparators(root + "/dest");
  EXPECT_EQ(tasks()[0].destination, destination);
  const QStringList log = h.daemonLog();
  ASSERT_FALSE(log.isEmpty());
  EXPECT_TRUE(log[0].endsWith("args=" + root + "/tmp|" + destination)) << log[0].toStdString();
  ASSERT_TRUE(h.presenter.isOpen("anotherTask"));

  h.presenter.press("anotherTask", "ok");
  ASSERT_TRUE(waitUntil([&] { return tasks().size() == 2; }));
  EXPECT_TRUE(h.presenter.isOpen("anotherTask")) << "the dialog stays open after OK";
}

TEST_F(Tasks, ProgressIsCappedAndACarriageReturnEndsALine) {
  // The second ID replaces the first, the extra space before 1.7 is accepted, and 1.7 is capped to
  // 1.0.
  qputenv("STUB_DAEMON_LINES", "ID: a|ID: b|Progress update:  1.7\\r");
  // Holding the process open proves that the carriage return alone completes the line, not the end
  // of the output; it also explains the empty status below.
  qputenv("STUB_DAEMON_HOLD", "1");
  home().startPlotTask();
  ASSERT_TRUE(waitUntil([&] { return tasks().size() == 1 && tasks()[0].progress == 1.0; }));
  EXPECT_EQ(tasks()[0].message, "b");
  EXPECT_EQ(tasks()[0].status, "");
}

TEST_F(Tasks, AFailedRunTurnsRed) {
  qputenv("STUB_DAEMON_EXIT_CODE", "2");
  home().startPlotTask();
  ASSERT_TRUE(waitUntil([&] { return tasks().size() == 1 && tasks()[0].status == "error"; }));
  EXPECT_FALSE(h.presenter.isOpen("anotherTask"));
}

TEST_F(Tasks, RemovingARunningTaskEndsItsProcessSilently) {
  qputenv("STUB_DAEMON_HOLD", "1");
  home().startPlotTask();
  home().startPlotTask();
  // Each stub has set up its signal handling once it has logged its start.
  ASSERT_TRUE(waitUntil([&] { return tasks().size() == 2 && h.daemonLog().filter("start ").size() == 2; }));
  // The id is copied first because removal moves the second task to index 0.
  const int first = tasks()[0].id;
  home().tasks().removePlotTask(first);
  ASSERT_EQ(tasks().size(), 1u);
  // The task leaves the list at once, but its process ends later, so the signal is awaited in the
  // stub's log.
  ASSERT_TRUE(waitUntil([&] { return h.daemonLog().filter(" signal").size() == 1; }));
  // An absent reaction cannot be awaited; the short spin gives a late status change or dialog the
  // chance to show up.
  test::spin(50);
  EXPECT_EQ(tasks()[0].status, "");
  EXPECT_FALSE(h.presenter.isOpen("anotherTask"));
}

// Folder names with letters outside the ANSI code page reach the service
// program as they are (it reads its wide command line on Windows).
TEST_F(Tasks, FoldersWithAnyLettersReachTheServiceUnchanged) {
  const QString temporary = root + QString::fromUtf8("/tmp-\u0141ukasz-\u533a");
  // Picked folders are kept as the system writes them.
  const QString destination = QDir::toNativeSeparators(root + QString::fromUtf8("/dest-\u0141ukasz-\u533a"));
  ASSERT_TRUE(QDir().mkpath(temporary) && QDir().mkpath(destination));
  // Replaces the folders from SetUp. The temporary folder is expected back with the separators
  // given here, the destination in native form.
  home().folders().setTemporaryFolder(temporary);
  h.picker.answers = {destination};
  home().folders().addDestinationFolder();
  ASSERT_TRUE(waitUntil([&] { return home().folders().destinationFolder() == destination; }));
  home().startPlotTask();
  ASSERT_TRUE(waitUntil([&] { return tasks().size() == 1 && tasks()[0].status == "ok"; }));
  const QStringList log = h.daemonLog();
  ASSERT_FALSE(log.isEmpty());
  EXPECT_TRUE(log[0].endsWith("args=" + temporary + "|" + destination)) << log[0].toStdString();
}

// Walks through three refusals in turn: no temporary folder, no destination, too little room. None
// of them may leave a task in the list.
TEST_F(Tasks, FolderChecksComeBeforeTheStart) {
  home().folders().setTemporaryFolder("");
  h.disks.listed = {{"/elsewhere", qint64(10 * kGiB)}};
  home().folders().removePlotFolder(root + "/dest");
  home().startPlotTask();
  EXPECT_EQ(home().tasks().temporaryError(), "Temporary path can not be empty");
  // The destination is missing too, yet only the first failed check is reported.
  EXPECT_EQ(home().tasks().destinationError(), "");

  home().folders().setTemporaryFolder(root + "/tmp");
  home().startPlotTask();
  EXPECT_EQ(home().tasks().destinationError(), "Destination path can not be empty");

  // Both folders lie under root, so 300 GiB is measured against the joint 340.4G although it would
  // satisfy either folder alone.
  h.disks.listed = {{root, qint64(300 * kGiB)}};
  h.picker.answers = {root + "/dest"};
  home().folders().addDestinationFolder();
  ASSERT_TRUE(waitUntil([&] { return home().folders().destinationFolder().has_value(); }));
  home().startPlotTask();
  EXPECT_EQ(home().tasks().temporaryError(), "Temporary path and destination path should have 340.4G at least");
  test::spin(50);
  EXPECT_TRUE(tasks().empty());
}

}  // namespace
}  // namespace quorvex::ui
