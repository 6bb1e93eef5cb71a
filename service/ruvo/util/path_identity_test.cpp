/*
 * Checks the lexical normalisation that holds on every platform, using names whose letter case
 * does not differ.
 */
#include "ruvo/util/path_identity.hpp"

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

TEST(PathIdentityTest, LexicalFormsOfOnePathAreOne) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"base/plots", "base/plots", true},     {"base/plots/", "base/plots", true},
      {"base/./plots", "base/plots", true},   {"base/x/../plots", "base/plots", true},
      {"base//plots", "base/plots", true},    {"base/plots", "base/plots2", false},
      {"base/plots", "other/plots", false},   {"/", "/", true},
  };
  for (const Case& c : cases) {
    // Both the comparison and the keys are checked, since maps and sets use the keys directly. The
    // root pair covers the one path that keeps its trailing separator.
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(path_identity_key(c.a) == path_identity_key(c.b), c.same) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace ruvo::util
