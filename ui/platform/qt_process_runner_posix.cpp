#include <signal.h>

#include <QTimer>

#include "ui/platform/qt_process_runner.hpp"

namespace quorvex::ui {

void askToEnd(QProcess& process, std::chrono::milliseconds grace, QObject* context) {
  process.terminate();
  QTimer::singleShot(grace, context, [&process] {
    if (process.state() != QProcess::NotRunning) process.kill();
  });
}

void killProcessById(qint64 pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

}  // namespace quorvex::ui
