// Windows: owner-only files by the per-user profile's inherited ACL; the
// rename is MoveFileExW with replace and write-through. Not built on Linux.
#ifdef _WIN32

#include <algorithm>
#include <string>
#include <system_error>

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
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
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
