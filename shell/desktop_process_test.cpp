// The real shell with the real user interface, started as the member would:
// one instance at a time, "--exit" from a second start.
#include <gmock/gmock.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

#include "shell/test/desktop_install.hpp"
#include "shell/test/signed_in_member.hpp"
#include "support/web_service_double.hpp"

namespace quorvex::shell::test {
namespace {

using quorvex::test::WebServiceDouble;

// Each test gets its own web service double and its own install, and SetUp joins them through the
// preferences, which must name the double's address before a shell is started. The processes are
// locals of the test bodies, so they are destroyed, and killed if still running, before the
// install and the double they use.
class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    web.setReply("/api/news", {});
    install.writePreferences({{"webServiceBaseAddress", QString::fromStdString(web.baseUrl())}});
  }
  std::unique_ptr<QProcess> start(const QStringList& arguments) {
    return std::unique_ptr<QProcess>(install.start(arguments, true));
  }
  // Waits after the kill, for at most five seconds, so that the process no longer uses the install
  // when the fixture removes its members.
  static void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(5000);
  }

  WebServiceDouble web;
  DesktopInstall install;
};

// The empty request list is the evidence that no user interface came up: a shell that starts one
// asks for the news, as the next test relies on.
TEST_F(DesktopProcess, ExitSwitchWithNothingRunningEndsAtOnce) {
  auto first = start({"--exit"});
  ASSERT_TRUE(first->waitForFinished(30000)) << "the shell did not end";
  EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first->exitCode(), 0) << first->readAll().toStdString();
  EXPECT_TRUE(web.requests().empty()) << "it asked the web service";
}

// Three processes share one install. The first holds the socket; the second finds it, wakes the
// first and ends with 0; the third passes on the exit, which must end the first normally rather
// than by a kill.
TEST_F(DesktopProcess, ASecondStartWakesTheFirstAndExitEndsIt) {
  auto first = start({});
  // Running: it listens on its socket and has asked for the news.
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(install.socketPath()) && !web.requestsTo("/api/news").empty(); },
                        30000))
      << first->readAll().toStdString();
  // Connecting to a Unix socket takes write permission on it, so a set bit for others would let
  // another user's process reach this instance.
  EXPECT_EQ(QFileInfo(install.socketPath()).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);

  auto second = start({});
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitCode(), 0);
  // readAll drains what has arrived so far, so the pieces are collected across polls; the message
  // may be split between two of them.
  QByteArray output;
  EXPECT_TRUE(waitUntil([&] {
    output += first->readAll();
    return output.contains("another start brought the window to the front");
  }, 10000)) << output.toStdString();
  EXPECT_EQ(first->state(), QProcess::Running);
  // The first start accounts for one news request; a second user interface would have raised the
  // count to 2.
  EXPECT_EQ(web.requestsTo("/api/news").size(), 1u) << "the second start ran a user interface of its own";

  auto exit = start({"--exit"});
  ASSERT_TRUE(exit->waitForFinished(30000));
  EXPECT_EQ(exit->exitCode(), 0);
  ASSERT_TRUE(first->waitForFinished(30000)) << "the first instance kept running";
  EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first->exitCode(), 0);
  stop(*first);
}

// A session without XDG_RUNTIME_DIR, as on a machine without a login
// manager: a signed-in run that starts and ends its service prints nothing
// of Qt's own on the console.
TEST_F(DesktopProcess, AServiceStartAndEndLeaveTheConsoleQuiet) {
  prepareSignedInMember(web, install);
  const QString temp = install.root() + "/tmp";
  // The folder has to exist beforehand: the shell creates only the last level, runtime-<user>, and
  // its mkdir fails when the parent is missing.
  QDir().mkpath(temp);
  // Both starts need this same environment. The socket lies in the runtime folder, whose path is
  // derived from TMPDIR, so with different values the exit would look for the first instance in
  // the wrong place.
  const auto noRuntimeFolder = [&](QProcessEnvironment& env) {
    env.remove("XDG_RUNTIME_DIR");
    env.insert("TMPDIR", temp);
  };
  std::unique_ptr<QProcess> first(install.start({}, true, noRuntimeFolder));
  // A log that cannot be opened yet counts as not started, so the poll simply goes on until the
  // file exists and holds a start line.
  const auto harvesterStarted = [&] {
    QFile log(install.daemonLog());
    return log.open(QIODevice::ReadOnly) && log.readAll().contains("start ");
  };
  ASSERT_TRUE(waitUntil(harvesterStarted, 30000)) << first->readAll().toStdString();
  std::unique_ptr<QProcess> exit(install.start({"--exit"}, true, noRuntimeFolder));
  ASSERT_TRUE(exit->waitForFinished(30000));
  ASSERT_TRUE(first->waitForFinished(30000)) << "the exit did not reach the running instance";
  EXPECT_EQ(first->exitCode(), 0);
  const QString output = QString::fromUtf8(first->readAll() + exit->readAll());
  for (const char* noise : {"XDG_RUNTIME_DIR", "QIODevice", "QStandardPaths"}) {
    EXPECT_FALSE(output.contains(noise)) << output.toStdString();
  }
  // The temp folder was new, so a single match shows both that the shell made the folder and that
  // the two starts agreed on its name.
  const QStringList runtime = QDir(temp).entryList({"runtime-*"}, QDir::Dirs);
  ASSERT_EQ(runtime.size(), 1) << "no private runtime folder";
  // Mode 0700 leaves nothing under this mask, while 0750 would leave the group's read bit and
  // fail.
  EXPECT_EQ(QFileInfo(temp + "/" + runtime[0]).permissions() &
                (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
            QFileDevice::Permissions());
}

}  // namespace
}  // namespace quorvex::shell::test
