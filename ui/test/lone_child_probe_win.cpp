// A user interface that starts one process meant to run on by itself
// (ProcessSpec::Lifetime::kRunsOn, as "Update Now" starts the installer), for
// the tests of such starts inside a job: run in a job, it starts
// "lone_child_probe --wait" (itself, waiting), prints "started <pid>" or
// "failed <reason>" on standard output and waits to be ended. Neither waits
// longer than two minutes, so a failed test leaves nothing running.
#include <windows.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "ui/platform/qt_process_runner.hpp"

int main(int argc, char** argv) {
  constexpr DWORD kLongestWaitMs = 120000;
  if (argc > 1 && std::strcmp(argv[1], "--wait") == 0) {
    Sleep(kLongestWaitMs);
    return 0;
  }
  QCoreApplication application(argc, argv);
  quorvex::ui::QtProcessRunner runner;
  quorvex::ui::ProcessSpec spec;
  spec.program = QCoreApplication::applicationFilePath();
  spec.arguments = {"--wait"};
  spec.lifetime = quorvex::ui::ProcessSpec::Lifetime::kRunsOn;
  quorvex::ui::ChildProcess* child = runner.start(spec, &application);
  QObject::connect(child, &quorvex::ui::ChildProcess::started, [child] {
    std::printf("started %lld\n", static_cast<long long>(child->pid()));
    std::fflush(stdout);
  });
  QObject::connect(child, &quorvex::ui::ChildProcess::failedToStart, [](const QString& reason) {
    std::printf("failed %s\n", qPrintable(reason));
    std::fflush(stdout);
    QCoreApplication::exit(1);
  });
  QTimer::singleShot(kLongestWaitMs, &application, &QCoreApplication::quit);
  return QCoreApplication::exec();
}
