// Windows file stamps: last write time, size and file index. Not built on Linux.
#ifdef _WIN32

#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "ruvo/util/file_stamp.hpp"

namespace ruvo::util {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  // Backup semantics let the path name a folder as well as a file. Asking for attributes only,
  // with all sharing allowed, keeps this short-lived handle from blocking other programs that
  // write, rename or delete the file.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw std::filesystem::filesystem_error("cannot read the file's status", path,
                                            std::error_code(static_cast<int>(error), std::system_category()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(handle, &info);
  // Taken before CloseHandle, which may overwrite the thread's last error. The value means
  // something only when the query failed.
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!ok) {
    throw std::filesystem::filesystem_error("cannot read the file's status", path,
                                            std::error_code(static_cast<int>(error), std::system_category()));
  }
  FileStamp stamp;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // 100 ns ticks from 1601 overflow 64 bits as nanoseconds: count from 1970
  // as on POSIX.
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000;
  // One tick past the start of 1970, 116444736000000001, gives 100 ns. The subtraction must come
  // before the multiplication to stay in range.
  stamp.mtime_ns = (static_cast<std::int64_t>(ticks) - kTicksFrom1601To1970) * 100;
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. Widening before the
  // shift keeps the high half.
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.device = info.dwVolumeSerialNumber;
  // A file index is unique only within its volume, which is why the stamp also holds the volume's
  // serial number.
  stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return stamp;
}

}  // namespace ruvo::util

#endif
