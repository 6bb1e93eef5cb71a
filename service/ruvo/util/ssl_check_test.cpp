/*
 * Tests how TLS file paths are gathered from a configuration and how a permission warning is
 * worded. No certificate or key is created here, so the path lists depend on configuration
 * entries, not on files existing.
 */
#include "ruvo/util/ssl_check.hpp"

#include <gtest/gtest.h>

#include "ruvo/util/ssl_check_test_support.hpp"

namespace ruvo::util {
namespace {

using test::sectioned_config;
using test::SslCheckTest;

TEST_F(SslCheckTest, NoConfigGivesEmptyListsSilently) {
  ::testing::internal::CaptureStdout();
  // Without a configuration even the CA bundle path passed in is left out of the certificate list.
  const SslFilePaths paths = get_all_ssl_file_paths(dir_.path(), "/install/mozilla-ca/cacert.pem");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(paths.cert_paths.empty());
  EXPECT_TRUE(paths.key_paths.empty());
}

TEST_F(SslCheckTest, UnresolvableKeyPathsAreReportedAndLeftOut) {
  // Passing false omits both daemon_ssl entries, so one certificate and one key lookup fail,
  // reported in that order.
  write_config(sectioned_config(false));
  ::testing::internal::CaptureStdout();
  const SslFilePaths paths = get_all_ssl_file_paths(dir_.path(), "/install/mozilla-ca/cacert.pem");
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output,
            "Failed to lookup config value for daemon_ssl:private_crt: value not found for key: daemon_ssl\n"
            "Failed to lookup config value for daemon_ssl:private_key: value not found for key: daemon_ssl\n");
  // The 18 include the CA bundle path, which comes last. Asserting the sizes first keeps the
  // element accesses below within bounds.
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

}  // namespace
}  // namespace ruvo::util
