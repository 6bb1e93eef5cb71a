#include <cstdlib>

#include "ruvo/util/default_root.hpp"

namespace ruvo::util {

std::optional<std::filesystem::path> home_folder() {
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') return profile;
  return std::nullopt;
}

}  // namespace ruvo::util
