// The permission bits of files on POSIX, where every one of the nine bits is
// kept as set.
#include <fstream>

#include <gtest/gtest.h>

#include "ruvo/util/permissions.hpp"
#include "ruvo/util/ssl_check.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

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
}

}  // namespace
}  // namespace ruvo::util
