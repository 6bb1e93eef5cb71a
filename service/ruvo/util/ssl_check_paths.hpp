#pragma once
// Internal to the TLS file checks: the configured certificate and key paths
// without the public bundle.

#include <filesystem>

#include "ruvo/util/ssl_check.hpp"

namespace ruvo::util::detail {

// As get_all_ssl_file_paths without the bundle; `config_found` tells
// whether a configuration file was there. `held`: the caller's hold of
// config.yaml's lock, when it has one (see fix_ssl).
SslFilePaths configured_ssl_file_paths(const std::filesystem::path& root_path, bool* config_found = nullptr,
                                       const Lockfile* held = nullptr);

}  // namespace ruvo::util::detail
