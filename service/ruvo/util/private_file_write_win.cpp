// Windows: owner-only files by the per-user profile's inherited ACL; the
// rename is MoveFileExW with replace and write-through, tried again for a
// short while when a reader holds the target open. Not built on Linux.
#ifdef _WIN32

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "ruvo/util/private_file_write.hpp"
#include "ruvo/util/private_file_write_detail.hpp"

namespace ruvo::util {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, DWORD error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(static_cast<int>(error), std::system_category()));
}

void write_handle(HANDLE handle, std::string_view contents, const std::filesystem::path& path) {
  std::size_t written = 0;
  while (written < contents.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - written, 1 << 20));
    if (!::WriteFile(handle, contents.data() + written, chunk, &n, nullptr)) fail("cannot write the file", path, ::GetLastError());
    written += n;
  }
  if (!::FlushFileBuffers(handle)) fail("cannot flush the file", path, ::GetLastError());
}

// Windows refuses to replace a file while any handle on it is open (wine even
// when the reader allowed deletion), and readers of these files (another
// thread's reload, the folder watcher's check, a virus scanner) hold them
// only for one read. So a refused replace is tried again, with growing
// pauses, for up to about two seconds; 0 or the last error.
DWORD replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  auto pause = 1ms;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() + pause > give_up) {
      return error;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 100ms);
  }
}

}  // namespace

namespace detail {

std::uint64_t current_process_id() noexcept { return ::GetCurrentProcessId(); }

bool process_is_running(std::uint64_t pid) noexcept {
  if (pid == 0 || pid > 0xFFFFFFFFull) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // access denied: it runs
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

}  // namespace detail

void create_private_directories(const std::filesystem::path& folder) {
  if (!folder.empty()) std::filesystem::create_directories(folder);
}

void write_private_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  create_private_directories(path.parent_path());
  detail::remove_stale_temporaries(folder, path.filename());
  const std::filesystem::path temporary = folder / detail::temporary_name_for(path.filename());
  HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("cannot create the temporary file", temporary, ::GetLastError());
  try {
    write_handle(handle, contents, temporary);
  } catch (...) {
    ::CloseHandle(handle);
    ::DeleteFileW(temporary.c_str());
    throw;
  }
  ::CloseHandle(handle);
  if (const DWORD error = replace_file(temporary, path); error != 0) {
    ::DeleteFileW(temporary.c_str());
    // The temporary already lies beside the target, so a second one would
    // be refused alike (the target is held open elsewhere); writing over the
    // target in place could leave it half written, so the old file is kept.
    if (error == ERROR_ACCESS_DENIED) {
      fail("cannot replace the file: the rename was refused, the old file is kept", path, error);
    }
    fail("cannot replace the file", path, error);
  }
}

}  // namespace ruvo::util

#endif
