#include <windows.h>

#include <QDir>
#include <QWinEventNotifier>

#include "base/system_error_text_win.hpp"
#include "ruvo/util/windows_argument.hpp"
#include "ui/platform/qt_process_runner.hpp"

namespace quorvex::ui {

void askToEnd(QProcess& process, std::chrono::milliseconds, QObject*) { process.kill(); }

void killProcessById(qint64 pid) {
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
}

// A process of its own (CreateProcessW, no handles inherited): Windows ends
// no process with its parent. Nor with the parent's job: a launcher may run
// the product in a job that ends its processes when it closes, so the child
// asks to leave it; a job that allows no leaving refuses the start
// (ERROR_ACCESS_DENIED), and then the child starts in it as any other.
// Its handle, signalled at its end, is watched.
std::optional<QString> LoneChildProcess::startNative(const ProcessSpec& spec) {
  const std::wstring program = QDir::toNativeSeparators(spec.program).toStdWString();
  std::wstring command = ruvo::util::quote_windows_argument(program);
  for (const QString& argument : spec.arguments) command += L" " + ruvo::util::quote_windows_argument(argument.toStdWString());
  const std::wstring folder = QDir::toNativeSeparators(spec.workingDirectory).toStdWString();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const auto start = [&](DWORD flags) {
    return CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &child);
  };
  bool started = start(CREATE_BREAKAWAY_FROM_JOB);
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) started = start(0);
  if (!started) {
    return QString("cannot start %1: %2")
        .arg(spec.program, QString::fromStdString(ruvo::util::system_error_text(GetLastError())));
  }
  CloseHandle(child.hThread);
  pid_ = child.dwProcessId;
  handle_ = reinterpret_cast<std::intptr_t>(child.hProcess);
  auto* notifier = new QWinEventNotifier(child.hProcess, this);
  connect(notifier, &QWinEventNotifier::activated, this, &LoneChildProcess::onEnded);
  notifier_ = notifier;
  return std::nullopt;
}

int LoneChildProcess::collectExitCode() {
  // Called from the notifier's own signal: it goes once that has returned.
  auto* notifier = static_cast<QWinEventNotifier*>(notifier_);
  notifier->setEnabled(false);
  notifier->deleteLater();
  notifier_ = nullptr;
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process, &code);
  CloseHandle(process);
  handle_ = -1;
  return known ? static_cast<int>(code) : -1;
}

void LoneChildProcess::killNative() { TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1); }

void LoneChildProcess::letGo() {
  delete notifier_;
  notifier_ = nullptr;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace quorvex::ui
