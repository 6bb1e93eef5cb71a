/*
 * Places a path under a root and, in the other direction, strips a root from a path. The first
 * expands and resolves; the second only compares components, so both of its arguments should
 * already be in the same form.
 */
#include "ruvo/util/path.hpp"

#include <vector>

#include "ruvo/util/default_root.hpp"
#include "ruvo/util/path_identity.hpp"

namespace ruvo::util {

namespace {

// The components that name something: "." and the empty name after a
// trailing separator name nothing.
std::vector<std::filesystem::path> parts_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::filesystem::path path_from_root(const std::filesystem::path& root, const std::filesystem::path& path_str) {
  const std::filesystem::path expanded_root = expand_user(root);
  std::filesystem::path path = path_str;
  if (!path.is_absolute()) path = expanded_root / path;
  return resolve_path(path);
}

std::filesystem::path make_path_relative(const std::filesystem::path& path_str, const std::filesystem::path& root) {
  const auto path_parts = parts_of(path_str);
  const auto root_parts = parts_of(root);
  if (root_parts.size() > path_parts.size()) return path_str;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    // Whole components are compared, so "/srv/rootx/a" is not under "/srv/root": "rootx" differs
    // from "root". For "/srv/root/a/b" three components match and "a/b" remains.
    if (!same_path(path_parts[i], root_parts[i])) return path_str;
  }
  std::filesystem::path rest;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) rest /= path_parts[i];
  return rest.empty() ? std::filesystem::path(".") : rest;
}

}  // namespace ruvo::util
