#pragma once
// Paths of certificate and key files as the configuration names them. Each
// function reads one section of the mapping it is given (a service's section
// of config.yaml, or the top level) and two keys in it, and joins the values
// onto the root folder (an absolute value stands for itself). A missing
// section or key: ruvo::KeyError with the quoted key; whether the files exist
// is not checked. Stateless.

#include <filesystem>
#include <utility>

#include <yaml-cpp/yaml.h>

namespace ruvo::server {

using CertAndKeyPaths = std::pair<std::filesystem::path, std::filesystem::path>;

// "ssl": "public_crt", "public_key".
CertAndKeyPaths public_ssl_paths(const std::filesystem::path& path, const YAML::Node& config);
// "ssl": "private_crt", "private_key".
CertAndKeyPaths private_ssl_paths(const std::filesystem::path& path, const YAML::Node& config);
// "private_ssl_ca": "crt", "key".
CertAndKeyPaths private_ssl_ca_paths(const std::filesystem::path& path, const YAML::Node& config);
// "ruvo_ssl_ca": "crt", "key".
CertAndKeyPaths ruvo_ssl_ca_paths(const std::filesystem::path& path, const YAML::Node& config);

}  // namespace ruvo::server
