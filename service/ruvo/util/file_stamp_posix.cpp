/*
 * Fills a FileStamp from a single stat call, so its fields describe one file at one moment; a
 * symbolic link is followed to its target.
 */
#ifndef _WIN32

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "ruvo/util/file_stamp.hpp"

namespace ruvo::util {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // ENOTDIR means some parent in the path is not a folder, so nothing can exist there and the
    // answer is the same as for a missing file.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::filesystem::filesystem_error("cannot read the file's status", path,
                                            std::error_code(errno, std::generic_category()));
  }
  FileStamp stamp;
  stamp.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  return stamp;
}

}  // namespace ruvo::util

#endif
