/*
 * Looks up a certificate and key path pair in a parsed YAML configuration: the public functions
 * differ only in the section and key names they pass to one shared helper, which checks each level
 * before reading it.
 */
#include "ruvo/server/ssl_context.hpp"

#include <string>

#include "base/error_kinds.hpp"

namespace fs = std::filesystem;

namespace ruvo::server {

namespace {

YAML::Node required(const YAML::Node& mapping, const char* key) {
  // Indexing a scalar, as in `ssl: on`, would throw yaml-cpp's own error, so a parent that is no
  // map is reported as lacking the key.
  if (!mapping.IsMap()) throw ruvo::KeyError("'" + std::string(key) + "'");
  const YAML::Node value = mapping[key];
  // A key written without a value, as in `ssl:`, parses as null and counts as missing.
  if (!value.IsDefined() || value.IsNull()) throw ruvo::KeyError("'" + std::string(key) + "'");
  return value;
}

CertAndKeyPaths paths(const fs::path& root, const YAML::Node& config, const char* section, const char* crt_key,
                      const char* key_key) {
  const YAML::Node node = required(config, section);
  // The certificate is looked up first, so when both keys are missing the error names the
  // certificate's.
  const fs::path crt = required(node, crt_key).as<std::string>();
  const fs::path key = required(node, key_key).as<std::string>();
  return {root / crt, root / key};
}

}  // namespace

CertAndKeyPaths public_ssl_paths(const fs::path& path, const YAML::Node& config) {
  return paths(path, config, "ssl", "public_crt", "public_key");
}

CertAndKeyPaths private_ssl_paths(const fs::path& path, const YAML::Node& config) {
  return paths(path, config, "ssl", "private_crt", "private_key");
}

CertAndKeyPaths private_ssl_ca_paths(const fs::path& path, const YAML::Node& config) {
  return paths(path, config, "private_ssl_ca", "crt", "key");
}

CertAndKeyPaths ruvo_ssl_ca_paths(const fs::path& path, const YAML::Node& config) {
  return paths(path, config, "ruvo_ssl_ca", "crt", "key");
}

}  // namespace ruvo::server
