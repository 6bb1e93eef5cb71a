#pragma once
// What tells two names of one folder apart from two folders, for the plot
// search that follows links and must enter each folder once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace ruvo::plotting {

// The identity of a folder (links followed): device and inode on POSIX, the
// canonical path's hash on Windows (which has no inode numbers here); nothing
// when the folder cannot be examined.
std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::filesystem::path& folder);

}  // namespace ruvo::plotting
