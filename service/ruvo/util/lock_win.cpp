// Windows lock primitive: LockFileEx on a fresh handle. Not built on Linux.
#ifdef _WIN32

#include <system_error>

#include <windows.h>

#include "ruvo/util/lock_platform.hpp"

namespace ruvo::util::detail {

// Makes one attempt without waiting. The open handle is the token of a held lock; -1 means that
// another handle holds it, and other failures throw.
long long try_lock_file(const std::filesystem::path& lock_file) {
  HANDLE handle = ::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open lock file " + lock_file.string());
  }
  // Offset 0 and length 1 lock a single byte, which Windows permits beyond the end of an empty
  // file.
  OVERLAPPED overlapped{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
    return reinterpret_cast<long long>(handle);
  }
  // Read before CloseHandle, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return -1;
  throw std::system_error(static_cast<int>(error), std::system_category(), "cannot lock " + lock_file.string());
}

// The range must equal the one locked. The handle is closed too, so the token must not be used
// again.
void unlock_file(long long value) noexcept {
  HANDLE handle = reinterpret_cast<HANDLE>(value);
  OVERLAPPED overlapped{};
  ::UnlockFileEx(handle, 0, 1, 0, &overlapped);
  ::CloseHandle(handle);
}

}  // namespace ruvo::util::detail

#endif  // _WIN32
