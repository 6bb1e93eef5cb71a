/*
 * Turns a service name into a single path component, so that a slash in it cannot add a folder
 * level.
 */
#include "ruvo/pool/daemon_server.hpp"

#include <algorithm>
#include <string>

namespace ruvo::pool {

std::filesystem::path service_launch_lock_path(const std::filesystem::path& root_path, std::string_view service) {
  std::string name(service);
  std::replace(name.begin(), name.end(), ' ', '-');
  std::replace(name.begin(), name.end(), '/', '-');
  return root_path / name;
}

}  // namespace ruvo::pool
