#include "ui/platform/qt_process_runner.hpp"

#include <gmock/gmock.h>

#include "ui/test/fakes.hpp"

namespace quorvex::ui {
namespace {

using test::Harness;
using test::waitUntil;

struct QuietCase {
  friend void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  QStringList arguments;   // 2: plot mode, 4: harvester mode (reads the key from standard input)
  bool readOutputLines;
  bool terminate;          // ended by the user interface instead of by itself
};

class ChildProcessOutput : public ::testing::TestWithParam<QuietCase> {};

// A service start or end prints nothing on the user interface's console.
TEST_P(ChildProcessOutput, StartAndEndPrintNothing) {
  const QuietCase& c = GetParam();
  Harness h;
  qputenv("STUB_DAEMON_LINES", "ID: 3f0a|Progress update: 0.5");
  if (c.terminate) qputenv("STUB_DAEMON_HOLD", "1");
  if (!c.terminate) qputenv("STUB_DAEMON_RUN_MS", "20");
  ProcessSpec spec;
  spec.program = h.context.paths.daemonProgram;
  spec.arguments = c.arguments;
  spec.readOutputLines = c.readOutputLines;
  if (c.arguments.size() == 4) spec.standardInput = "key-1\n";
  QObject owner;
  QStringList lines;
  std::optional<int> exitCode;
  {
    test::QtMessageCapture messages;
    ChildProcess* child = h.processes.start(spec, &owner);
    QObject::connect(child, &ChildProcess::outputLine, [&](const QString& line) { lines << line; });
    QObject::connect(child, &ChildProcess::finished, [&](int code) { exitCode = code; });
    if (c.terminate) {
      // Running, with its lines out (the stub prints no more once it is told to end).
      ASSERT_TRUE(waitUntil([&] { return h.daemonLog().size() == 1 && lines.size() == (c.readOutputLines ? 2 : 0); }));
      child->terminate();
    }
    ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }));
    test::spin(20);
    EXPECT_THAT(messages.lines(), ::testing::IsEmpty());
  }
  qunsetenv("STUB_DAEMON_LINES");
  qunsetenv("STUB_DAEMON_HOLD");
  qunsetenv("STUB_DAEMON_RUN_MS");
  EXPECT_EQ(*exitCode, 0);
  EXPECT_EQ(lines.size(), c.readOutputLines ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ChildProcessOutput,
    ::testing::Values(QuietCase{"plotMaker", {"/tmp", "/dest"}, true, false},
                      QuietCase{"plotMakerRemoved", {"/tmp", "/dest"}, true, true},
                      QuietCase{"harvesterEndedByItself", {"127.0.0.1", "8444", "dXNlcg==", "-"}, false, false},
                      QuietCase{"harvesterReplaced", {"127.0.0.1", "8444", "dXNlcg==", "-"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What a child reports reaches the connections made right after start():
// its start and end, or its failure to start; and one ended before it started
// never runs.
TEST(ChildProcessStart, EveryReportReachesTheCallersConnections) {
  struct Case {
    const char* name;
    bool missingProgram;
    enum class End { kNone, kTerminate, kKill } end;  // asked right after start()
    const char* expected;
  };
  using End = Case::End;
  for (const Case& c : {Case{"runs", false, End::kNone, "started finished:0"},
                        Case{"cannot start", true, End::kNone, "failedToStart"},
                        Case{"ended before it started", false, End::kTerminate, "failedToStart"},
                        Case{"killed before it started", false, End::kKill, "failedToStart"}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    ProcessSpec spec;
    spec.program = c.missingProgram ? h.context.paths.daemonFolder + "/no-such-program" : h.context.paths.daemonProgram;
    spec.arguments = {"/tmp", "/dest"};
    QObject owner;
    QStringList reports;
    ChildProcess* child = h.processes.start(spec, &owner);
    QObject::connect(child, &ChildProcess::started, [&] { reports << "started"; });
    QObject::connect(child, &ChildProcess::failedToStart, [&](const QString&) { reports << "failedToStart"; });
    QObject::connect(child, &ChildProcess::finished, [&](int code) { reports << "finished:" + QString::number(code); });
    if (c.end == End::kTerminate) child->terminate();
    if (c.end == End::kKill) child->kill();
    EXPECT_TRUE(waitUntil([&] { return reports.size() == QString(c.expected).split(' ').size(); })) << reports.join(' ').toStdString();
    test::spin(50);
    EXPECT_EQ(reports.join(' '), QString(c.expected));
    if (c.end != End::kNone) {
      EXPECT_TRUE(h.daemonLog().isEmpty()) << "it ran";
    }
  }
}

}  // namespace
}  // namespace quorvex::ui
