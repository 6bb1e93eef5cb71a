/*
 * Asks stat, which follows links, so a link and its target folder give the same device and inode
 * pair.
 */
#include "ruvo/plotting/folder_identity.hpp"

#include <sys/stat.h>

namespace ruvo::plotting {

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(info.st_dev),
                                                 static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace ruvo::plotting
