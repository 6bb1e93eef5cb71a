#include "ruvo/util/ssl_check.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/util/config_yaml.hpp"
#include "ruvo/util/permissions.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using std::filesystem::perms;

class SslCheckTest : public ::testing::Test {
 protected:
  void write_config(const std::string& text) {
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "config.yaml") << text;
  }
  void make_file(const std::filesystem::path& path, perms mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "pem";
    std::filesystem::permissions(path, mode);
  }
  quorvex::test::TempDir dir_;
};

TEST_F(SslCheckTest, NoConfigGivesEmptyListsSilently) {
  ::testing::internal::CaptureStdout();
  const SslFilePaths paths = get_all_ssl_file_paths(dir_.path(), "/install/mozilla-ca/cacert.pem");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(paths.cert_paths.empty());
  EXPECT_TRUE(paths.key_paths.empty());
}

// A configuration that names every TLS file (daemon_ssl's optional), each at
// config/ssl/<key path with "_" for ":">.
std::string sectioned_config(bool with_daemon_ssl) {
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

TEST_F(SslCheckTest, UnresolvableKeyPathsAreReportedAndLeftOut) {
  write_config(sectioned_config(false));
  ::testing::internal::CaptureStdout();
  const SslFilePaths paths = get_all_ssl_file_paths(dir_.path(), "/install/mozilla-ca/cacert.pem");
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output,
            "Failed to lookup config value for daemon_ssl:private_crt: value not found for key: daemon_ssl\n"
            "Failed to lookup config value for daemon_ssl:private_key: value not found for key: daemon_ssl\n");
  ASSERT_EQ(paths.cert_paths.size(), 18u);
  ASSERT_EQ(paths.key_paths.size(), 15u);
  EXPECT_EQ(paths.cert_paths.front(), dir_ / "config/ssl/ruvo_ssl_ca_crt");
  EXPECT_EQ(paths.cert_paths[1], dir_ / "config/ssl/farmer_ssl_private_crt");
  EXPECT_EQ(paths.cert_paths.back(), "/install/mozilla-ca/cacert.pem");
  EXPECT_EQ(paths.key_paths.back(), dir_ / "config/ssl/wallet_ssl_public_key");
}

TEST(SslPermWarningTest, Text) {
  EXPECT_EQ(get_ssl_perm_warning("/r/a.key", 0644, 0600),
            "Permissions 0644 for '/r/a.key' are too open. Expected 0600");
}

TEST_F(SslCheckTest, VerifyReportsTooOpenFilesAndSkipsMissingOnes) {
  const auto cert = dir_ / "a.crt";
  const auto key = dir_ / "a.key";
  const auto good_key = dir_ / "b.key";
  make_file(cert, perms::owner_read | perms::owner_write | perms::group_write | perms::others_read);
  make_file(key, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  make_file(good_key, perms::owner_read | perms::owner_write);
  auto first = verify_ssl_certs_and_keys({cert, dir_ / "missing.crt"}, {key, good_key, dir_ / "missing.key"});
  EXPECT_EQ(first, (std::vector<TooOpenFile>{{cert, 0624, 0644}, {key, 0644, 0600}}));
  first.clear();
  EXPECT_EQ(verify_ssl_certs_and_keys({cert}, {}).size(), 1u);  // a fresh list each call
  EXPECT_TRUE(verify_ssl_certs_and_keys({dir_ / "missing.crt"}, {}).empty());
}

TEST_F(SslCheckTest, CheckAndFixRepairsATooOpenFile) {
  const auto key = dir_ / "a.key";
  make_file(key, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(key, RESTRICT_MASK_KEY_FILE, DEFAULT_PERMISSIONS_KEY_FILE),
            std::make_pair(false, true));
  EXPECT_EQ(verify_file_permissions(key, RESTRICT_MASK_KEY_FILE), std::make_pair(true, 0600));
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(key, RESTRICT_MASK_KEY_FILE, DEFAULT_PERMISSIONS_KEY_FILE),
            std::make_pair(true, false));
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(dir_ / "missing", RESTRICT_MASK_KEY_FILE, 0600),
            std::make_pair(true, false));
}

TEST_F(SslCheckTest, CheckSslReportsAndFixSslRepairsConfiguredFiles) {
  write_config(sectioned_config(true));
  const auto key = dir_ / "config/ssl/wallet_ssl_private_key";
  const auto cert = dir_ / "config/ssl/wallet_ssl_private_crt";
  make_file(key, perms::owner_read | perms::owner_write | perms::others_read);
  make_file(cert, perms::owner_all | perms::group_all | perms::others_all);

  ::testing::internal::CaptureStdout();
  check_ssl(dir_.path());
  const std::string report = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(report, ::testing::HasSubstr(get_ssl_perm_warning(cert, 0777, 0644)));
  EXPECT_THAT(report, ::testing::HasSubstr(get_ssl_perm_warning(key, 0604, 0600)));
  EXPECT_EQ(verify_file_permissions(key, 0).second, 0604);  // the check changes nothing

  fix_ssl(dir_.path());
  EXPECT_EQ(verify_file_permissions(key, 0).second, 0600);
  EXPECT_EQ(verify_file_permissions(cert, 0).second, 0644);
}

}  // namespace
}  // namespace ruvo::util
