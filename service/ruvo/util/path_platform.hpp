#pragma once
// How the platform compares one component of a path (path_posix.cpp,
// path_win.cpp). Internal to path.cpp.

#include <filesystem>

namespace ruvo::util::detail {

// Whether `a` and `b` name the same entry of one folder: byte for byte on
// POSIX, without regard to letter case on Windows.
bool same_path_part(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ruvo::util::detail
