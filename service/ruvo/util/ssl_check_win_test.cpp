// The TLS file checks and repairs on Windows, where permission bits say
// nothing about access: they report nothing, change no file and print nothing.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "ruvo/util/ssl_check.hpp"
#include "ruvo/util/ssl_check_test_support.hpp"

namespace ruvo::util {
namespace {

using std::filesystem::perms;
using test::sectioned_config;
using test::SslCheckTest;

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(SslCheckTest, VerifyReportsNothing) {
  const auto cert = dir_ / "a.crt";
  const auto key = dir_ / "a.key";
  make_file(cert, perms::all);
  make_file(key, perms::all);
  EXPECT_TRUE(verify_ssl_certs_and_keys({cert, dir_ / "missing.crt"}, {key, dir_ / "missing.key"}).empty());
}

TEST_F(SslCheckTest, CheckAndFixLeavesTheFileAlone) {
  // Read-only: a repair to 0600 would make it writable.
  const auto key = dir_ / "a.key";
  make_file(key, perms::owner_read);
  const auto before = std::filesystem::status(key).permissions();
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(key, RESTRICT_MASK_KEY_FILE, DEFAULT_PERMISSIONS_KEY_FILE),
            std::make_pair(true, false));
  EXPECT_EQ(std::filesystem::status(key).permissions(), before);
  EXPECT_EQ(content(key), "pem");
  EXPECT_EQ(check_and_fix_permissions_for_ssl_file(dir_ / "missing", RESTRICT_MASK_KEY_FILE, 0600),
            std::make_pair(true, false));
  // The temporary folder's removal needs the file writable.
  std::filesystem::permissions(key, perms::owner_write, std::filesystem::perm_options::add);
}

TEST_F(SslCheckTest, CheckSslAndFixSslTouchNothing) {
  write_config(sectioned_config(true));
  const auto key = dir_ / "config/ssl/wallet_ssl_private_key";
  const auto cert = dir_ / "config/ssl/wallet_ssl_private_crt";
  make_file(key, perms::all);
  make_file(cert, perms::owner_read);  // read-only: a repair to 0644 would make it writable
  const auto key_before = std::filesystem::status(key).permissions();
  const auto cert_before = std::filesystem::status(cert).permissions();

  ::testing::internal::CaptureStdout();
  check_ssl(dir_.path());
  fix_ssl(dir_.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(std::filesystem::status(key).permissions(), key_before);
  EXPECT_EQ(std::filesystem::status(cert).permissions(), cert_before);
  // The temporary folder's removal needs the file writable.
  std::filesystem::permissions(cert, perms::owner_write, std::filesystem::perm_options::add);
}

}  // namespace
}  // namespace ruvo::util
