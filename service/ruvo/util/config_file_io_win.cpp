// Windows file primitives of the configuration writers. Not built on Linux.
#ifdef _WIN32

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

void copy_permission_bits(const std::filesystem::path&, const std::filesystem::path&) {}

void sync_folder(const std::filesystem::path&) noexcept {}  // renames are durable once MoveFileEx returns

std::string process_id_text() { return std::to_string(::GetCurrentProcessId()); }

}  // namespace ruvo::util::detail

#endif  // _WIN32
