#pragma once
// A fixture for the TLS file check tests: a fresh root folder, its
// config/config.yaml and files of given permission bits.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ruvo/util/config_yaml.hpp"
#include "ruvo/util/ssl_check.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util::test {

class SslCheckTest : public ::testing::Test {
 protected:
  void write_config(const std::string& text) {
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "config.yaml") << text;
  }
  void make_file(const std::filesystem::path& path, std::filesystem::perms mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "pem";
    std::filesystem::permissions(path, mode);
  }
  quorvex::test::TempDir dir_;
};

// A configuration that names every TLS file (daemon_ssl's optional), each at
// config/ssl/<key path with "_" for ":">.
inline std::string sectioned_config(bool with_daemon_ssl) {
  YAML::Node config(YAML::NodeType::Map);
  const auto add = [&](std::string_view path) {
    std::string_view rest = path;
    std::vector<std::string> keys;
    while (true) {
      const auto colon = rest.find(':');
      keys.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    YAML::Node at = config;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      if (!at[keys[i]].IsDefined()) at[keys[i]] = YAML::Node(YAML::NodeType::Map);
      at.reset(at[keys[i]]);
    }
    std::string file = "config/ssl/" + std::string(path);
    for (char& c : file)
      if (c == ':') c = '_';
    at[keys.back()] = YAML::Node(file);
  };
  for (const auto path : CERT_CONFIG_KEY_PATHS)
    if (with_daemon_ssl || path.rfind("daemon_ssl", 0) != 0) add(path);
  for (const auto path : KEY_CONFIG_KEY_PATHS)
    if (with_daemon_ssl || path.rfind("daemon_ssl", 0) != 0) add(path);
  return dump_config_yaml(config);
}

}  // namespace ruvo::util::test
