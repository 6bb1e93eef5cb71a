#include <windows.h>

#include "ui/platform/qt_process_runner.hpp"

namespace quorvex::ui {

void askToEnd(QProcess& process, std::chrono::milliseconds, QObject*) { process.kill(); }

void killProcessById(qint64 pid) {
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
}

}  // namespace quorvex::ui
