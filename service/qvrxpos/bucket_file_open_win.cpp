#include "qvrxpos/bucket_file_open.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <filesystem>

namespace qvrxpos::detail {

int open_bucket_file(const std::string& path, BucketOpen mode) {
  // Several threads append to one bucket, each through its own descriptor. The
  // C runtime's _O_APPEND seeks to the end and then writes, so two appends can
  // land on the same bytes; a handle with FILE_APPEND_DATA alone makes Windows
  // put every write at the end, as O_APPEND does on POSIX. Binary mode: the C
  // runtime would otherwise rewrite line breaks in the records.
  const std::wstring wide = std::filesystem::path(path).wstring();
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE handle =
      mode == BucketOpen::create_empty
          ? ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
          : ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) ::CloseHandle(handle);
  return fd;
}

}  // namespace qvrxpos::detail
