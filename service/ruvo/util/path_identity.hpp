#pragma once
// Path identity: which paths name the same place as the platform compares
// them (path_identity_posix.cpp, path_identity_win.cpp). Paths that are keys
// of maps and sets (plot folders, plot files, the folders of copies of a
// plot) are compared through this key, so that one folder written in two
// letter cases on Windows is one folder. Thread-safe.

#include <filesystem>
#include <string>

namespace ruvo::util {

// A text that is equal for two paths exactly when the platform takes them
// for the same path, after lexical normalisation (no "." or ".." parts,
// one separator form, no trailing separator): byte for byte on POSIX,
// without regard to letter case on Windows. Touches no file: resolve the
// paths first where links or relative forms matter. Not for display.
std::string path_identity_key(const std::filesystem::path& path);

// path_identity_key(a) == path_identity_key(b).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

namespace detail {
// The key of a path already normalised (the platform's part).
std::string platform_identity_key(const std::filesystem::path& normalised);
}  // namespace detail

}  // namespace ruvo::util
