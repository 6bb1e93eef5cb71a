// The real shell with the real user interface, started as the member would:
// one instance at a time, "--exit" from a second start.
#include <gmock/gmock.h>

#include <QFileInfo>
#include <memory>

#include "shell/test/desktop_install.hpp"
#include "support/web_service_double.hpp"

namespace quorvex::shell::test {
namespace {

using quorvex::test::WebServiceDouble;

class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    web.setReply("/api/news", {});
    install.writePreferences({{"webServiceBaseAddress", QString::fromStdString(web.baseUrl())}});
  }
  std::unique_ptr<QProcess> start(const QStringList& arguments) {
    return std::unique_ptr<QProcess>(install.start(arguments, true));
  }
  static void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(5000);
  }

  WebServiceDouble web;
  DesktopInstall install;
};

TEST_F(DesktopProcess, ExitSwitchWithNothingRunningEndsAtOnce) {
  auto first = start({"--exit"});
  ASSERT_TRUE(first->waitForFinished(30000)) << "the shell did not end";
  EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first->exitCode(), 0) << first->readAll().toStdString();
  EXPECT_TRUE(web.requests().empty()) << "it asked the web service";
}

TEST_F(DesktopProcess, ASecondStartWakesTheFirstAndExitEndsIt) {
  auto first = start({});
  // Running: it listens on its socket and has asked for the news.
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(install.socketPath()) && !web.requestsTo("/api/news").empty(); },
                        30000))
      << first->readAll().toStdString();
  EXPECT_EQ(QFileInfo(install.socketPath()).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);

  auto second = start({});
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitCode(), 0);
  QByteArray output;
  EXPECT_TRUE(waitUntil([&] {
    output += first->readAll();
    return output.contains("another start brought the window to the front");
  }, 10000)) << output.toStdString();
  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_EQ(web.requestsTo("/api/news").size(), 1u) << "the second start ran a user interface of its own";

  auto exit = start({"--exit"});
  ASSERT_TRUE(exit->waitForFinished(30000));
  EXPECT_EQ(exit->exitCode(), 0);
  ASSERT_TRUE(first->waitForFinished(30000)) << "the first instance kept running";
  EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first->exitCode(), 0);
  stop(*first);
}

}  // namespace
}  // namespace quorvex::shell::test
