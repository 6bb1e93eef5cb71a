/*
 * Checks the lock path for a plain name, a mixed one, and one made up of replaced characters
 * alone, where nothing is trimmed or merged.
 */
#include "ruvo/pool/daemon_server.hpp"

#include <gtest/gtest.h>

namespace ruvo::pool {
namespace {

TEST(ServiceLaunchLockPath, BlanksAndSlashesBecomeDashes) {
  const std::filesystem::path root = "/data/Quorvex";
  EXPECT_EQ(service_launch_lock_path(root, "Quorvex"), root / "Quorvex");
  EXPECT_EQ(service_launch_lock_path(root, "a b/c"), root / "a-b-c");
  EXPECT_EQ(service_launch_lock_path(root, " /"), root / "--");
}

}  // namespace
}  // namespace ruvo::pool
