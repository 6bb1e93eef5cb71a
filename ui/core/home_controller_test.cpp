/*
 * Drives a signed-in home screen against fakes for the web service, disks, preferences and
 * presenter, with a stub program in place of the daemon. The stub logs a line when it starts and
 * when it ends in order, and the tests read that log to judge how many processes ran, with what
 * arguments and in which sequence. Work finishes through the event loop, so expected results are
 * awaited with waitUntil(), while test::spin() gives unwanted ones time to show up.
 */
#include "ui/core/home_controller.hpp"

#include <gmock/gmock.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "ui/core/plot_space.hpp"
#include "ui/core/service_supervisor.hpp"
#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using test::Harness;
using test::SignedIn;
using test::waitUntil;
using ::testing::ElementsAre;

// The port is a JSON number here; the controller keeps it as the text "8444".
constexpr const char* kServer = R"({"serverIP":"10.0.0.5","serverPort":8444})";

QStringList starts(const Harness& h) { return h.daemonLog().filter(QRegularExpression("^start ")); }

// One start record of the stand-in, field by field.
struct StubStart {
  QString cwd;
  QString standardInput;
  QStringList arguments;
};

// Splits one log line: "start 42 cwd=/d stdin=key-1 args=a|b" gives "/d", "key-1" and the list a,
// b. A line of another form gives an empty record, so the field checks fail on it.
StubStart parseStart(const QString& line) {
  static const QRegularExpression form("^start \\d+ cwd=(.*) stdin=(.*) args=(.*)$");
  const QRegularExpressionMatch match = form.match(line);
  if (!match.hasMatch()) return {};
  return {match.captured(1), match.captured(2), match.captured(3).split('|')};
}

// Returns true once the refresh is over. The callback runs after applyStatus(), so the reply's
// effects on the controller can be checked right away.
bool refresh(HomeController& home) {
  bool done = false;
  home.refreshStatus(false, [&] { done = true; });
  return waitUntil([&] { return done; });
}

// The volumes hold 4 and 18 whole plots, hence the space of 22 in the request. The name's last
// letter checks that the body carries it as its two UTF-8 bytes.
TEST(StatusRefresh, ReportsCapacityAndStartsTheServiceOnTheNamedServer) {
  Harness h;
  h.disks.listed = {{"/a", 500000000000}, {"/b", 2000000000000}};
  SignedIn member(h, kServer, QString::fromUtf8("Zoë"));
  ASSERT_TRUE(waitUntil([&] { return starts(h).size() == 1; }));

  const auto request = h.web.requestsTo("/api/update").at(0);
  EXPECT_EQ(request.body, std::string("{\"version\":\"1.0.5\",\"ext\":\"exe\",\"username\":\"Zo\xc3\xab\","
                                      "\"apikey\":\"key-1\",\"space\":\"22\"}"));
  // The key travels on standard input; the token argument is "-". The
  // program reports its working folder in the platform's separators.
  const StubStart started = parseStart(starts(h)[0]);
  EXPECT_EQ(QDir::fromNativeSeparators(started.cwd), QDir::fromNativeSeparators(h.context.paths.daemonFolder))
      << started.cwd.toStdString();
  EXPECT_EQ(started.standardInput, "key-1");
  EXPECT_THAT(started.arguments, ElementsAre("10.0.0.5", "8444", "Wm/Dqw==", "-"));
  EXPECT_EQ(member.home().serverPort(), "8444");

  // The same server named again must not restart the service; the wait leaves time for a wrong
  // second start to be logged.
  ASSERT_TRUE(refresh(member.home()));
  test::spin(100);
  EXPECT_EQ(starts(h).size(), 1);
}

// The order of the log is the proof: start, exit by signal, start. Had the new service started
// first, its line would stand before the exit. The port comes as text this time, which must work
// like a number.
TEST(StatusRefresh, ANewPortReplacesTheServiceOnlyAfterTheOldOneEnded) {
  Harness h;
  SignedIn member(h, kServer);
  ASSERT_TRUE(waitUntil([&] { return member.home().service().process() != nullptr && starts(h).size() == 1; }));
  h.replyJson("/api/update", R"({"serverIP":"10.0.0.5","serverPort":"9000"})");
  ASSERT_TRUE(refresh(member.home()));
  ASSERT_TRUE(waitUntil([&] { return starts(h).size() == 2; }));
  const QStringList log = h.daemonLog();
  ASSERT_EQ(log.size(), 3) << log.join("\n").toStdString();
  EXPECT_TRUE(log[1].startsWith("exit ") && log[1].endsWith(" signal"));
  EXPECT_TRUE(log[2].contains("args=10.0.0.5|9000|"));
  ASSERT_TRUE(waitUntil([&] { return member.home().service().process() != nullptr; }));
  EXPECT_TRUE(member.home().service().process()->running());
}

TEST(StatusRefresh, AServiceThatDiesIsStartedAgain) {
  Harness h;
  // Processes inherit these variables when they start, so they must be set before the sign-in that
  // launches the service.
  qputenv("STUB_DAEMON_RUN_MS", "30");
  qputenv("STUB_DAEMON_EXIT_CODE", "3");
  SignedIn member(h, kServer);
  // Three starts mean that the service was started again twice, not just once.
  ASSERT_TRUE(waitUntil([&] { return starts(h).size() >= 3; }, 8000));
  qunsetenv("STUB_DAEMON_RUN_MS");
  member.start().closeHome();
  // The first wait lets a start already under way reach the log before the count is taken; the
  // second shows that none follows.
  test::spin(400);
  const auto count = starts(h).size();
  test::spin(400);
  EXPECT_EQ(starts(h).size(), count) << "restarted after the home screen closed";
}

// One rejected reply must have four effects: home closes with a notice, the user name becomes "",
// the stored key goes and the service ends by signal.
TEST(StatusRefresh, RejectedCredentialsSignOutAndEndTheService) {
  Harness h;
  SignedIn member(h, kServer);
  ASSERT_TRUE(waitUntil([&] { return starts(h).size() == 1; }));
  h.replyJson("/api/update", R"({"success":false})");
  ASSERT_TRUE(refresh(member.home()));
  ASSERT_TRUE(waitUntil([&] { return member.start().home() == nullptr; }));
  EXPECT_THAT(h.presenter.errors, ElementsAre("Invalid Credentials"));
  EXPECT_EQ(h.preferences.text("username"), "");
  EXPECT_FALSE(h.credentials.stored().has_value());
  ASSERT_TRUE(waitUntil([&] { return h.daemonLog().filter(" signal").size() == 1; }));
}

TEST(StatusRefresh, SetsTheDashboardAndStopsAtACrystalValueThatIsNoNumber) {
  Harness h;
  // "morepeople" is a text, so the loop stops at index 1: sources[0] becomes 2, while 6 and 1 are
  // never read and the rest stay 0. The cards are filled before that and take numbers, texts and
  // null alike.
  SignedIn member(h, R"({"data":{"count":12,"eventcount":"3","crystal":1.5,"invitee":null,
                        "moreonline":2,"morepeople":"x","morespace":6,"addspace":1}})");
  const DashboardModel& board = h.context.dashboard;
  EXPECT_EQ(board.cards[0].value, "12");
  EXPECT_EQ(board.cards[1].value, "3");
  EXPECT_EQ(board.cards[2].value, "1.5");
  EXPECT_EQ(board.cards[3].value, "null");
  EXPECT_EQ(board.sources[0].value, 2);
  EXPECT_EQ(board.sources[1].value, 0);
  EXPECT_EQ(board.sources[2].value, 0);
  // No server in the reply: no service is started.
  EXPECT_EQ(member.home().serverIP(), "");
  EXPECT_EQ(member.home().service().process(), nullptr);
}

// The disks fail only after sign-in, so the one request counted is that of the first refresh.
// refresh() still returns true, because the callback also runs when the listing throws.
TEST(StatusRefresh, AFailedDiskListingSendsNothing) {
  Harness h;
  SignedIn member(h);
  h.disks.failing = true;
  ASSERT_TRUE(refresh(member.home()));
  EXPECT_EQ(h.web.requestsTo("/api/update").size(), 1u);
}

// One plot needs 108877420954 bytes, so one byte less counts as 0. Each volume is rounded down by
// itself: 500000000000 bytes hold 4 plots and 2000000000000 hold 18, together 22.
TEST(StatusRefresh, CapacityCountsWholePlotsPerVolume) {
  const qint64 justUnder = 108877420953;
  EXPECT_EQ(plotCapacity({{"/a", justUnder}}), 0);
  EXPECT_EQ(plotCapacity({{"/a", justUnder + 1}}), 1);
  EXPECT_EQ(plotCapacity({{"/a", 500000000000}, {"/b", 2000000000000}}), 22);
}

TEST(Home, FirstRunEnablesStartAtLogInAndOffersTheFirstTask) {
  Harness h;
  // The dialog appears only when a temporary and a destination folder are known, so the listed
  // volume needs free space for plots.
  h.disks.listed = {{qStringFromPath(h.temp.path()), qint64(400 * kGiB)}};
  SignedIn member(h);
  EXPECT_TRUE(h.autostart.enabled);
  EXPECT_TRUE(member.home().launchAtStartup());
  EXPECT_EQ(h.preferences.boolValue("isFirst", true), false);
  ASSERT_TRUE(waitUntil([&] { return h.presenter.isOpen("firstTask"); }));
  EXPECT_TRUE(member.home().folders().destinationFolder().has_value());
  h.presenter.press("firstTask", "cancel");
  EXPECT_FALSE(h.presenter.isOpen("firstTask"));
}

TEST(Home, SecondRunShowsTheStartAtLogInStateAndNoDialog) {
  Harness h;
  // Set before sign-in, because initHome() reads it there to choose between enabling start at
  // log-in and only reading its state.
  h.preferences.setValue("isFirst", false);
  h.autostart.enabled = false;
  SignedIn member(h);
  EXPECT_FALSE(member.home().launchAtStartup());
  test::spin(50);
  EXPECT_FALSE(h.presenter.isOpen("firstTask"));
  member.home().setLaunchAtStartup(true);
  EXPECT_TRUE(h.autostart.enabled);
}

TEST(Home, SignOutEndsTasksAndTheServiceAndShowsTheStartScreen) {
  Harness h;
  const QString root = qStringFromPath(h.temp.path());
  h.disks.listed = {{root, qint64(400 * kGiB)}};
  SignedIn member(h, kServer);
  ASSERT_TRUE(waitUntil([&] { return starts(h).size() == 1; }));
  // Set once the service is running, so only the two plot tasks started below inherit it.
  qputenv("STUB_DAEMON_HOLD", "1");
  member.home().startPlotTask();
  member.home().startPlotTask();
  // Each stub has set up its signal handling once it has logged its start.
  ASSERT_TRUE(waitUntil([&] { return member.home().tasks().tasks().size() == 2 && starts(h).size() == 3; }));
  // Three processes run now, the service and two tasks, and sign-out must end them all by signal.
  member.home().signOut();
  ASSERT_TRUE(waitUntil([&] { return member.start().home() == nullptr; }));
  EXPECT_EQ(h.presenter.homeClosed, 1);
  ASSERT_TRUE(waitUntil([&] { return h.daemonLog().filter(" signal").size() == 3; }))
      << h.daemonLog().join("\n").toStdString();
}

// Sign-out leaves no API key behind: neither in the credential store nor a
// plain copy that an earlier release left in the preferences.
TEST(Home, SignOutRemovesTheKeyAndAPlainCopyOfAnEarlierRelease) {
  Harness h;
  SignedIn member(h);
  // Written after sign-in, so it is still in the preferences when sign-out begins and the clearing
  // has to remove it.
  h.preferences.setValue("apikey", "old-key");
  ASSERT_EQ(h.credentials.stored(), "key-1");
  member.home().signOut();
  ASSERT_TRUE(waitUntil([&] { return member.start().home() == nullptr; }));
  EXPECT_FALSE(h.preferences.value("apikey").has_value());
  EXPECT_FALSE(h.credentials.stored().has_value());
  EXPECT_EQ(h.preferences.text("username"), "");
}

TEST(Exit, KillsEveryServiceProcessAndEndsWithZero) {
  Harness h;
  const QString root = qStringFromPath(h.temp.path());
  h.disks.listed = {{root, qint64(400 * kGiB)}};
  SignedIn member(h, kServer);
  qputenv("STUB_DAEMON_HOLD", "1");
  member.home().startPlotTask();
  // The service and one task; both must be known as running before the exit, or the kill would
  // have less to prove.
  ASSERT_TRUE(waitUntil([&] { return starts(h).size() == 2 && h.context.services.runningPids().size() == 2; }));
  const auto pids = h.context.services.runningPids();
  member.start().exitApplication();
  EXPECT_TRUE(h.tray.removed);
  // On Windows taskkill ends them all by the program's name (from the system
  // folder, never the program's own), and the product ends after it.
  QStringList killCommands;
  // Elsewhere killCommands stays empty, so the comparison below also shows that no helper program
  // was run.
  if (h.context.windowsPlatform) {
    EXPECT_TRUE(h.lifecycle.exitCodes.empty()) << "ended before taskkill's end";
    killCommands << test::inSystemFolder("taskkill.exe") + " /F /IM quorvex_daemon.exe";
  }
  ASSERT_TRUE(waitUntil([&] { return !h.lifecycle.exitCodes.empty(); }));
  // Exactly one exit, with code 0.
  EXPECT_THAT(h.lifecycle.exitCodes, ElementsAre(0));
  EXPECT_EQ(test::recordedRuns(h.processes), killCommands);
  if (h.context.windowsPlatform && !h.processes.runs.empty()) {
    EXPECT_TRUE(QFileInfo::exists(h.processes.runs[0].program)) << h.processes.runs[0].program.toStdString();
  }
  for (const qint64 pid : pids) {
    EXPECT_TRUE(waitUntil([&] { return h.context.services.runningPids().empty(); })) << pid;
  }
  // Killed at once, so no process logged an orderly end; none was started again.
  test::spin(300);
  EXPECT_TRUE(h.daemonLog().filter("exit ").isEmpty());
  EXPECT_EQ(starts(h).size(), 2);
}

}  // namespace
}  // namespace quorvex::ui
