/*
 * Implements the run lock with an exclusive LockFileEx lock on an open handle. Both create and
 * probe open the file, try the lock without waiting, and then check that the path still leads to
 * the locked file, since another process may delete it in between. The handle that passes moves
 * into a RunLock, and closing it gives up the lock.
 */
#ifdef _WIN32

#include <windows.h>

#include <filesystem>

#include "base/error_kinds.hpp"
#include "qvrxpos/run_lock.hpp"

namespace qvrxpos {
namespace {

std::wstring wide(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

// Sharing delete access lets the file be removed while handles to it, the owner's included, are
// still open.
HANDLE open_lock_file(const std::string& path, DWORD disposition) {
  return ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool lock(HANDLE h) {
  // The zeroed OVERLAPPED sets offset 0; one byte is locked, which Windows allows even in an empty
  // file.
  OVERLAPPED o{};
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o) != 0;
}

// The path still names the locked file (no one removed or replaced it).
bool names_file(HANDLE h, const std::string& path) {
  // Access 0 asks for file attributes only, enough to compare volume serial and file index.
  const HANDLE named = ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  const bool same = ::GetFileInformationByHandle(h, &a) && ::GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

}  // namespace

std::optional<RunLock> RunLock::create(const std::string& path) {
  const HANDLE h = open_lock_file(path, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return std::nullopt;
    throw ruvo::RuntimeError("Could not create " + path + ": error " + std::to_string(error));
  }
  if (!lock(h) || !names_file(h, path)) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  return RunLock(reinterpret_cast<std::intptr_t>(h), path);
}

RunLock::Probe RunLock::probe(const std::string& path, std::optional<RunLock>& claimed) {
  const HANDLE h = open_lock_file(path, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A missing folder gives a different error code (path not found), so it counts as live.
    return error == ERROR_FILE_NOT_FOUND ? Probe::missing : Probe::live;  // what cannot be judged is kept
  }
  // A failed lock means that another handle holds it, so the run is taken as live.
  if (::GetFileType(h) != FILE_TYPE_DISK || !lock(h)) {
    ::CloseHandle(h);
    return Probe::live;
  }
  if (!names_file(h, path)) {
    ::CloseHandle(h);
    return Probe::missing;
  }
  claimed.emplace(RunLock(reinterpret_cast<std::intptr_t>(h), path));
  return Probe::ended;
}

void RunLock::remove() noexcept {
  if (handle_ != kNoHandle) {
    // Converting the path can throw, which would end the process in a noexcept function; caught
    // here, release still runs.
    try {
      ::DeleteFileW(wide(path_).c_str());
    } catch (...) {
    }
  }
  release();
}

void RunLock::release() noexcept {
  if (handle_ != kNoHandle) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNoHandle;
  }
}

}  // namespace qvrxpos

#endif
