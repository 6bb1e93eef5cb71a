#include "ruvo/util/path_identity.hpp"

namespace ruvo::util {

std::string path_identity_key(const std::filesystem::path& path) {
  std::filesystem::path normalised = path.lexically_normal();
  normalised.make_preferred();
  // "C:\Plots\" and "C:\Plots" name one folder; a root ("/", "C:\") keeps its
  // separator.
  if (!normalised.has_filename() && normalised.has_relative_path()) normalised = normalised.parent_path();
  return detail::platform_identity_key(normalised);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_identity_key(a) == path_identity_key(b);
}

}  // namespace ruvo::util
