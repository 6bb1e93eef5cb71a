/*
 * Answers the permission query with nullopt once the path is known to exist, and sets times by
 * writing a FILETIME through a file handle.
 */
#include "support/file_mode.hpp"

#include <windows.h>

#include <system_error>

namespace quorvex::test {

std::optional<unsigned> permission_bits(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path.string());
  }
  return std::nullopt;
}

void set_modification_time(const std::filesystem::path& path, std::chrono::system_clock::time_point time) {
  // FILETIME counts 100 ns from 1601-01-01, 11644473600 s before 1970.
  const auto since_1970 = std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10'000'000>>>(
      time.time_since_epoch());
  // The sum is made in signed 64 bits, so an earlier time just lowers it: one second before 1970
  // gives 116444735990000000.
  const ULONGLONG ticks = ULONGLONG(since_1970.count() + 11644473600LL * 10'000'000LL);
  FILETIME stamp{DWORD(ticks), DWORD(ticks >> 32)};
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened here.
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::system_error(int(::GetLastError()), std::system_category(), path.string());
  const bool ok = ::SetFileTime(file, nullptr, nullptr, &stamp);
  // Read before CloseHandle, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) throw std::system_error(int(error), std::system_category(), path.string());
}

}  // namespace quorvex::test
