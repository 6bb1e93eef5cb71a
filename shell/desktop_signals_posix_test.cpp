// The real shell ended by a signal, as a terminal's Ctrl-C or a script's
// kill does: it runs the product's exit, so no service process outlives it.
#include <gmock/gmock.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <memory>

#include "shell/test/desktop_install.hpp"
#include "shell/test/signed_in_member.hpp"
#include "support/web_service_double.hpp"

namespace quorvex::shell::test {
namespace {

using quorvex::test::WebServiceDouble;

// Whether a process id names a live process (a zombie that nobody reaped yet
// counts as ended).
bool alive(qint64 pid) {
  QFile stat(QString("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = stat.readAll();
  const int close = line.lastIndexOf(')');
  return close > 0 && line.size() > close + 2 && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The pid of the harvester that the stub service program recorded, or 0.
qint64 harvesterPid(const QString& log) {
  QFile file(log);
  if (!file.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // "start <pid> cwd=... stdin=... args=<host>|<port>|<user>|-"
    if (line.startsWith("start ") && line.count('|') >= 3) return line.split(' ').value(1).toLongLong();
  }
  return 0;
}

class DesktopSignals : public ::testing::TestWithParam<int> {};

TEST_P(DesktopSignals, EndTheServiceProcessesWithTheProduct) {
  WebServiceDouble web;
  DesktopInstall install;
  web.setReply("/api/news", {});
  prepareSignedInMember(web, install);
  std::unique_ptr<QProcess> shell(install.start({}, true));
  qint64 harvester = 0;
  ASSERT_TRUE(waitUntil([&] { return (harvester = harvesterPid(install.daemonLog())) > 0; }, 30000))
      << "no harvester started: " << shell->readAll().toStdString();
  ASSERT_TRUE(alive(harvester));

  ::kill(static_cast<pid_t>(shell->processId()), GetParam());
  ASSERT_TRUE(shell->waitForFinished(30000)) << "the signal did not end the shell";
  EXPECT_EQ(shell->exitStatus(), QProcess::NormalExit) << "the signal killed the shell outright";
  EXPECT_EQ(shell->exitCode(), 0) << shell->readAll().toStdString();
  EXPECT_TRUE(waitUntil([&] { return !alive(harvester); }, 10000)) << "the harvester outlived the product";
  if (alive(harvester)) ::kill(static_cast<pid_t>(harvester), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Signals, DesktopSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

}  // namespace
}  // namespace quorvex::shell::test
