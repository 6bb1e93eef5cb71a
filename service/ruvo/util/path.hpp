#pragma once
// Placing paths relative to a root folder. Pure path arithmetic apart from
// following links while resolving; creates nothing. Thread-safe.

#include <filesystem>

namespace ruvo::util {

// `path_str` under the root: the root is expanded ("~"), a relative
// `path_str` (not expanded: "~x" stays a folder named so) is joined under
// it, an absolute one is kept; the result is resolved (absolute, "." and
// ".." removed, links followed as far as it exists).
std::filesystem::path path_from_root(const std::filesystem::path& root, const std::filesystem::path& path_str);

// `path_str` relative to `root` when the root is a leading part of it
// (component by component; on Windows without regard to letter case): the
// rest, or "." for the root itself; otherwise `path_str` unchanged. Neither
// is expanded or resolved.
std::filesystem::path make_path_relative(const std::filesystem::path& path_str, const std::filesystem::path& root);

}  // namespace ruvo::util
