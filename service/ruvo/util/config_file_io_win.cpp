// Windows file primitives of the configuration writers. Not built on Linux.
#ifdef _WIN32

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include <windows.h>

#include "ruvo/util/config_file_io.hpp"

namespace ruvo::util::detail {

void write_file_durably(const std::filesystem::path& path, std::string_view text) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot create " + path.string());
  }
  DWORD written = 0;
  const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && ::FlushFileBuffers(file);
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) throw std::system_error(static_cast<int>(error), std::system_category(), "cannot write " + path.string());
}

namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// How long a replacement waits for a target that another process holds open.
constexpr std::chrono::milliseconds kReplaceBusyLimit{3000};
constexpr DWORD kFirstPauseMs = 5;
constexpr DWORD kLongestPauseMs = 100;

}  // namespace

std::string read_whole_file(const std::filesystem::path& path) {
  // Sharing deletion lets a save rename its new file over this one while it
  // is read.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::filesystem::filesystem_error("cannot open", path, last_error());
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const auto error = last_error();
      ::CloseHandle(file);
      throw std::filesystem::filesystem_error("cannot read", path, error);
    }
    if (got == 0) break;
    text.append(buffer, got);
  }
  ::CloseHandle(file);
  return text;
}

void rename_over(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::error_code& error) {
  // A reader that opened the target without sharing deletion (most programs
  // do) makes the replacement fail while it holds the file; readers are
  // quick, so the replacement is tried again for a short, bounded while. A
  // read-only target refuses for good and is not waited for.
  const auto deadline = std::chrono::steady_clock::now() + kReplaceBusyLimit;
  DWORD pause_ms = kFirstPauseMs;
  for (;;) {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error.clear();
      return;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) {
      error.assign(static_cast<int>(code), std::system_category());
      return;
    }
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only || std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms) > deadline) {
      error = std::make_error_code(std::errc::permission_denied);
      return;
    }
    ::Sleep(pause_ms);
    pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
  }
}

void copy_permission_bits(const std::filesystem::path&, const std::filesystem::path&) {}

void sync_folder(const std::filesystem::path&) noexcept {}  // renames are durable once MoveFileEx returns

std::string process_id_text() { return std::to_string(::GetCurrentProcessId()); }

}  // namespace ruvo::util::detail

#endif  // _WIN32
