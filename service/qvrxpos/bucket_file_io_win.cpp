#include "qvrxpos/bucket_file_io.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/error_kinds.hpp"
#include "base/system_error_text_win.hpp"

namespace qvrxpos::detail {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD error) {
  throw ruvo::RuntimeError(what + " " + path + ": " + ruvo::util::system_error_text(error));
}

// Paths are UTF-8 text throughout the library.
std::wstring wide(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle with FILE_APPEND_DATA alone puts each WriteFile at the end, but
// one append may need several WriteFile calls, and wine emulates the end
// position as "find the end, then write there", so two threads appending at
// once overwrite each other's bytes. The appends of one file therefore take
// turns under one of a few locks, picked by the path.
std::mutex& append_lock_for(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

}  // namespace

void create_empty_bucket_file(const std::string& path) {
  const HANDLE handle =
      ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("Could not create", path, ::GetLastError());
  ::CloseHandle(handle);
}

void append_to_bucket_file(const std::string& path, const std::uint8_t* data, std::size_t bytes) {
  std::lock_guard guard(append_lock_for(path));
  const HANDLE handle = ::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("Could not open", path, ::GetLastError());
  std::size_t done = 0;
  while (done < bytes) {
    const DWORD want = DWORD(std::min<std::size_t>(bytes - done, 1u << 30));
    DWORD put = 0;
    const BOOL ok = ::WriteFile(handle, data + done, want, &put, nullptr);
    if (!ok || put == 0) {
      const DWORD error = ok ? ERROR_DISK_FULL : ::GetLastError();
      ::CloseHandle(handle);
      fail("Could not write", path, error);
    }
    done += put;
  }
  ::CloseHandle(handle);
}

}  // namespace qvrxpos::detail
