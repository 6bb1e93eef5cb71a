#include <gtest/gtest.h>

#include "ruvo/util/path_identity.hpp"

namespace ruvo::util {
namespace {

// Only the trailing separator is normalised away; a difference in letter case, in one component or
// in all, remains.
TEST(PathIdentityPosixTest, LetterCaseTellsPathsApart) {
  EXPECT_FALSE(same_path("/srv/Plots", "/srv/plots"));
  EXPECT_FALSE(same_path("/srv/plots", "/SRV/PLOTS"));
  EXPECT_TRUE(same_path("/srv/Plots/", "/srv/Plots"));
}

}  // namespace
}  // namespace ruvo::util
