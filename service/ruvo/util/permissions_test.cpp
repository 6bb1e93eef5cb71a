/*
 * Pins the text form of modes, given here as decimal numbers (420 is 0644), and checks the mask
 * test on a real file.
 */
#include "ruvo/util/permissions.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

TEST(OctalModeStringTest, Cases) {
  EXPECT_EQ(octal_mode_string(420), "0644");
  EXPECT_EQ(octal_mode_string(384), "0600");
  EXPECT_EQ(octal_mode_string(511), "0777");
  EXPECT_EQ(octal_mode_string(33188), "0644");  // a regular file's whole mode
  EXPECT_EQ(octal_mode_string(36), "0o44");     // below 0o100 the prefix shows
  // Zero is written as "0o0", exactly three characters, so the "0" put in front gives "00o0".
  EXPECT_EQ(octal_mode_string(0), "00o0");
}

TEST(VerifyFilePermissionsTest, ReadOnlyFileHasNoWriteBitsAndMissingFileThrows) {
  quorvex::test::TempDir dir;
  const auto file = dir / "f";
  std::ofstream(file) << "x";
  using std::filesystem::perms;
  // The new file has at least one write bit, enough to fail the mask; the test needs no exact
  // mode.
  EXPECT_FALSE(verify_file_permissions(file, 0222).first);
  std::filesystem::permissions(file, perms::owner_read);
  EXPECT_TRUE(verify_file_permissions(file, 0222).first);
  std::filesystem::permissions(file, perms::owner_read | perms::owner_write);  // for the folder's removal
  EXPECT_THROW(verify_file_permissions(dir / "missing", 0), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace ruvo::util
