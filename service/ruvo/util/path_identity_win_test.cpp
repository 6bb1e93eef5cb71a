/*
 * Checks that on Windows letter case, slash direction and a trailing separator do not matter,
 * while another drive or a longer name does. The non-ASCII pair needs the system's case mapping,
 * as the plain a-z fallback would leave its umlauts different.
 */
#include <gtest/gtest.h>

#include "ruvo/util/path_identity.hpp"

namespace ruvo::util {
namespace {

TEST(PathIdentityWindowsTest, LetterCaseAndSeparatorsDoNotTellPathsApart) {
  struct Case {
    std::filesystem::path a;
    std::filesystem::path b;
    bool same;
  };
  const Case cases[] = {
      {L"C:\\Plots", L"c:\\plots", true},
      {L"C:/Plots/", L"c:\\PLOTS", true},
      {L"C:\\Users\\J\u00fcrgen\\pl\u00f6ts-\u00e4\u20ac", L"c:\\users\\J\u00dcRGEN\\PL\u00d6TS-\u00c4\u20ac", true},
      {L"C:\\Plots", L"D:\\Plots", false},
      {L"C:\\Plots", L"C:\\Plots2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace ruvo::util
