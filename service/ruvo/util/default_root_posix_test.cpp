// Resolving root folders through symbolic links (POSIX: making one on
// Windows needs a privilege that test runs do not have).
#include <gtest/gtest.h>

#include "ruvo/util/default_root.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

TEST(DefaultRootTest, ResolvingFollowsLinks) {
  quorvex::test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(resolve_path(dir / "link" / "missing" / ".." / "x"), resolve_path(dir / "real" / "x"));
}

}  // namespace
}  // namespace ruvo::util
