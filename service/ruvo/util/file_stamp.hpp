#pragma once
// What identifies one state of a file on disk: its modification time, size
// and identity (inode). Any difference means the file changed, also when a
// replacement carries an older or equal modification time.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ruvo::util {

struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  // Device and inode (POSIX); the file index on Windows.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path`, or nullopt when it does not exist. Other failures:
// std::filesystem::filesystem_error.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace ruvo::util
