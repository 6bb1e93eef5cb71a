/*
 * Takes an exclusive LockFileEx lock on the ".lock" file beside the configuration, retrying until
 * the timeout, and holds it until destruction.
 */
#include <windows.h>

#include <thread>

#include "ui/core/config_lock.hpp"

namespace quorvex::ui {

ConfigLock::ConfigLock(const QString& configFile, std::chrono::milliseconds timeout) {
  const std::wstring path = (configFile + ".lock").toStdWString();
  // Sharing is wide open so that a second holder can still open the file; contention then shows at
  // the lock, where it is retried, not here.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  OVERLAPPED whole{};
  while (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(file);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  handle_ = reinterpret_cast<long long>(file);
}

ConfigLock::~ConfigLock() {
  if (handle_ < 0) return;
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // The zeroed offset and full length must match the range that was locked.
  OVERLAPPED whole{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
}

}  // namespace quorvex::ui
