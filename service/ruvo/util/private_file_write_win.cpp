// Windows: owner-only files by the per-user profile's inherited ACL; the
// rename is MoveFileExW with replace and write-through. Not built on Linux.
#ifdef _WIN32

#include <algorithm>
#include <random>
#include <string>
#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "ruvo/util/private_file_write.hpp"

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

void create_private_directories(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
}

void write_private_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  create_private_directories(path.parent_path());
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path temporary = path;
  temporary.replace_filename(path.stem().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                             std::to_wstring(random()) + L".tmp");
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
    if (error != ERROR_ACCESS_DENIED) {
      ::DeleteFileW(temporary.c_str());
      fail("cannot replace the file", path, error);
    }
    HANDLE target = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
      const DWORD open_error = ::GetLastError();
      ::DeleteFileW(temporary.c_str());
      fail("cannot open the file for writing", path, open_error);
    }
    try {
      write_handle(target, contents, path);
    } catch (...) {
      ::CloseHandle(target);
      ::DeleteFileW(temporary.c_str());
      throw;
    }
    ::CloseHandle(target);
    ::DeleteFileW(temporary.c_str());
  }
}

}  // namespace ruvo::util

#endif
