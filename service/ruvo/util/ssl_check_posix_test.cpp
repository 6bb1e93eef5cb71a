// The TLS file checks and repairs on POSIX, where they examine and change the
// files' permission bits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/util/permissions.hpp"
#include "ruvo/util/ssl_check.hpp"
#include "ruvo/util/ssl_check_test_support.hpp"

namespace ruvo::util {
namespace {

using std::filesystem::perms;
using test::sectioned_config;
using test::SslCheckTest;

// Results list certificates before keys, each with its actual and expected mode. The 0600 key
// passes, and the two missing paths leave no entry.
TEST_F(SslCheckTest, VerifyReportsTooOpenFilesAndSkipsMissingOnes) {
  const auto cert = dir_ / "a.crt";
  const auto key = dir_ / "a.key";
  const auto good_key = dir_ / "b.key";
  // These bits make 0624. That is below 0644 as a number, yet group write is a bit 0644 lacks, so
  // the file must still be reported.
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
  // In the returned pair, the first value says whether the mode was already acceptable and the
  // second whether it was changed: 0644 gives false and true, and the repeat after the repair
  // gives true and false.
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(key, RESTRICT_MASK_KEY_FILE, DEFAULT_PERMISSIONS_KEY_FILE),
            std::make_pair(false, true));
  EXPECT_EQ(verify_file_permissions(key, RESTRICT_MASK_KEY_FILE), std::make_pair(true, 0600));
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(key, RESTRICT_MASK_KEY_FILE, DEFAULT_PERMISSIONS_KEY_FILE),
            std::make_pair(true, false));
  // A missing file counts as acceptable and unchanged, just like one that needs no repair.
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(dir_ / "missing", RESTRICT_MASK_KEY_FILE, 0600),
            std::make_pair(true, false));
}

TEST_F(SslCheckTest, CheckSslReportsAndFixSslRepairsConfiguredFiles) {
  write_config(sectioned_config(true));
  // sectioned_config turns the colon of a key path into an underscore, so these names must match
  // its output for the configured files to be found.
  const auto key = dir_ / "config/ssl/wallet_ssl_private_key";
  const auto cert = dir_ / "config/ssl/wallet_ssl_private_crt";
  make_file(key, perms::owner_read | perms::owner_write | perms::others_read);
  make_file(cert, perms::owner_all | perms::group_all | perms::others_all);

  ::testing::internal::CaptureStdout();
  check_ssl(dir_.path());
  const std::string report = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(report, ::testing::HasSubstr(get_ssl_perm_warning(cert, 0777, 0644)));
  EXPECT_THAT(report, ::testing::HasSubstr(get_ssl_perm_warning(key, 0604, 0600)));
  // A zero mask restricts no bits, so this call serves only to read the current mode from the
  // second value. It has to run before fix_ssl changes that mode.
  EXPECT_EQ(verify_file_permissions(key, 0).second, 0604);  // the check changes nothing

  fix_ssl(dir_.path());
  EXPECT_EQ(verify_file_permissions(key, 0).second, 0600);
  EXPECT_EQ(verify_file_permissions(cert, 0).second, 0644);
}

}  // namespace
}  // namespace ruvo::util
