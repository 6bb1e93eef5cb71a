/*
 * Reads the environment and the user's home folder through the POSIX calls, copying results out of
 * storage the C library or a local buffer owns.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "ruvo/util/default_root.hpp"

namespace ruvo::util {

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // No HOME: the password database's entry of the user, as shells do.
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // The entry's strings lie in buffer, so the folder is copied out before returning; an entry too
  // large for it yields nullopt.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace ruvo::util
