/*
 * Turns the configured certificate and key entries into file paths under the root, and words the
 * warning for a file that is too open. The configuration is loaded once, then each key path is
 * looked up in it on its own.
 */
#include "ruvo/util/ssl_check.hpp"

#include <iostream>

#include "base/error_kinds.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/permissions.hpp"
#include "ruvo/util/ssl_check_paths.hpp"

namespace ruvo::util {

namespace detail {

SslFilePaths configured_ssl_file_paths(const std::filesystem::path& root_path, bool* config_found,
                                       const Lockfile* held) {
  SslFilePaths paths;
  if (config_found != nullptr) *config_found = false;
  YAML::Node config;
  try {
    // A caller that already holds the configuration lock must come in through `held`, as this
    // branch reads under that hold instead of locking again.
    if (held != nullptr) {
      config = load_held_config(*held, root_path, "config.yaml", OnMissingConfig::raise, /*fill_missing_services=*/true);
    } else {
      LoadConfigOptions options;
      options.fill_missing_services = true;
      config = load_config(root_path, "config.yaml", OnMissingConfig::raise, options);
    }
  } catch (const ruvo::ValueError&) {
    return paths;  // no config file: nothing is configured
  }
  if (config_found != nullptr) *config_found = true;
  const auto collect = [&](const auto& key_paths, std::vector<std::filesystem::path>& into) {
    for (const auto key_path : key_paths) {
      // The try sits inside the loop, so one bad entry costs only its own path and the rest are
      // still collected.
      try {
        const YAML::Node value = traverse_dict(config, key_path);
        if (!value.IsScalar()) throw ruvo::TypeError("the value is not a path text");
        // An absolute configured path replaces the root here, by the rule of the path operator.
        into.push_back(root_path / value.Scalar());
      } catch (const std::exception& error) {
        std::cout << "Failed to lookup config value for " << key_path << ": " << error.what() << std::endl;
      }
    }
  };
  collect(CERT_CONFIG_KEY_PATHS, paths.cert_paths);
  collect(KEY_CONFIG_KEY_PATHS, paths.key_paths);
  return paths;
}

}  // namespace detail

SslFilePaths get_all_ssl_file_paths(const std::filesystem::path& root_path,
                                    const std::filesystem::path& mozilla_ca_crt) {
  bool config_found = false;
  SslFilePaths paths = detail::configured_ssl_file_paths(root_path, &config_found);
  // Without a configuration the bundle is left out too, so both lists stay empty.
  if (config_found) paths.cert_paths.push_back(mozilla_ca_crt);
  return paths;
}

std::string get_ssl_perm_warning(const std::filesystem::path& path, int actual_mode, int expected_mode) {
  return "Permissions " + octal_mode_string(actual_mode) + " for '" + path.string() + "' are too open. Expected " +
         octal_mode_string(expected_mode);
}

}  // namespace ruvo::util
