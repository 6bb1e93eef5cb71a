/*
 * Reads mode bits through stat, which follows symbolic links, and sets times through the standard
 * library; both throw on failure.
 */
#include "support/file_mode.hpp"

#include <sys/stat.h>

#include <system_error>

namespace quorvex::test {

std::optional<unsigned> permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  // The mask drops the file type: 0100644 becomes 0644.
  return unsigned(info.st_mode & 0777);
}

void set_modification_time(const std::filesystem::path& path, std::chrono::system_clock::time_point time) {
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(time));
}

}  // namespace quorvex::test
