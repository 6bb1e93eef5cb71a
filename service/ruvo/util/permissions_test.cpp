#include "ruvo/util/permissions.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "ruvo/util/ssl_check.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

TEST(OctalModeStringTest, Cases) {
  EXPECT_EQ(octal_mode_string(420), "0644");
  EXPECT_EQ(octal_mode_string(384), "0600");
  EXPECT_EQ(octal_mode_string(511), "0777");
  EXPECT_EQ(octal_mode_string(33188), "0644");  // a regular file's whole mode
  EXPECT_EQ(octal_mode_string(36), "0o44");     // below 0o100 the prefix shows
  EXPECT_EQ(octal_mode_string(0), "00o0");
}

TEST(VerifyFilePermissionsTest, MasksAgainstModes) {
  quorvex::test::TempDir dir;
  const auto file = dir / "f";
  std::ofstream(file) << "x";
  struct Case {
    std::filesystem::perms mode;
    int mask;
    bool valid;
    int bits;
  };
  using std::filesystem::perms;
  const auto rw_r_r = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const auto rw = perms::owner_read | perms::owner_write;
  const Case cases[] = {
      {rw_r_r, RESTRICT_MASK_CERT_FILE, true, 0644},
      {rw_r_r, RESTRICT_MASK_KEY_FILE, false, 0644},
      {rw, RESTRICT_MASK_KEY_FILE, true, 0600},
      {rw_r_r | perms::others_write, RESTRICT_MASK_CERT_FILE, false, 0646},
  };
  for (const auto& c : cases) {
    std::filesystem::permissions(file, c.mode);
    EXPECT_EQ(verify_file_permissions(file, c.mask), std::make_pair(c.valid, c.bits));
  }
  EXPECT_THROW(verify_file_permissions(dir / "missing", 0), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace ruvo::util
