/*
 * Checks the short form through the public overloads. A table runs texts through parsing and, for
 * the invalid ones, through the fallback; the later tests cover a hand-built ParsedVersion, the
 * default argument and the fixed software version.
 */
#include "ruvo/util/ruvo_version.hpp"

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

TEST(RuvoShortVersionTest, Cases) {
  struct Case {
    const char* version;
    const char* expected;
  };
  // Valid spellings come first, invalid ones towards the end. The last row does not fit in 64
  // bits, so its digits come back as written instead of as a number.
  const Case cases[] = {
      {"2.5.4", "2.5.4"},
      {"2.5.4rc1", "2.5.4rc1"},
      {"2.5.4-RC.1", "2.5.4rc1"},
      {"2.5.4b", "2.5.4b0"},
      {"2.5.4alpha2", "2.5.4a2"},
      {"2.5.4preview3", "2.5.4rc3"},
      {"2.5.4.pre_4", "2.5.4rc4"},
      {"2.5.4c", "2.5.4rc0"},
      {"2.5.5.dev12+g1a2b3c4", "2.5.5"},
      {"2.5.4.post1", "2.5.4"},
      {"2.5.4-1", "2.5.4"},
      {"2.5.4rev", "2.5.4"},
      {"2.5.4a1.dev3", "2.5.4a1"},
      {"1!2.5.4", "2.5.4"},
      {"2.5", "2.5.0"},
      {"2", "2.0.0"},
      {"2.5.4.1", "2.5.4"},
      {"v2.5.4", "2.5.4"},
      {"  V2.5.4  ", "2.5.4"},
      {"2.05.04", "2.5.4"},
      {"2.5.4-custom", "2.5.4"},
      {"02.5.4-x", "02.5.4"},
      {"2.5-custom", "2.5-custom"},
      {"release", "release"},
      {"x2.5.4", "x2.5.4"},
      {"2.5.4+local..x", "2.5.4"},
      {"99999999999999999999.1.2", "99999999999999999999.1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ruvo_short_version(std::string_view(c.version)), c.expected) << c.version;
}

TEST(RuvoShortVersionTest, ParsedVersionsAndTheDefault) {
  ParsedVersion version;
  version.major = 3;
  version.pre = ParsedVersion::PreRelease{"rc", 1};
  // Minor and micro were never set and print as their default 0.
  EXPECT_EQ(ruvo_short_version(version), "3.0.0rc1");
  EXPECT_EQ(ruvo_short_version(), ruvo_short_version(ruvo::software_version));
  EXPECT_TRUE(parse_version(ruvo::software_version).has_value());
  // The short form of this text is still "2.5.4", so only a direct call shows that the parser
  // rejects it.
  EXPECT_FALSE(parse_version("2.5.4-custom").has_value());
}

// The login and every log line carry this text; it is the fixed release
// number, not the build's project version.
TEST(SoftwareVersionTest, IsTheFixedReleaseNumber) {
  EXPECT_EQ(ruvo::software_version, "2.5.4");
  EXPECT_EQ(ruvo_short_version(), "2.5.4");
}

}  // namespace
}  // namespace ruvo::util
