#include "base/path_text.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

namespace fs = std::filesystem;

std::string utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// Names with letters of the ANSI code page (u-umlaut), beyond it (the euro
// sign is 0x80 there, L-stroke is not in it at all) and of several bytes.
const std::vector<std::string>& names() {
  static const std::vector<std::string> texts = {utf8(u8"J\u00fcrgen"), utf8(u8"pl\u00f6ts-\u00e4\u20ac"),
                                                 utf8(u8"\u0141\u00f3d\u017a"), "plain"};
  return texts;
}

TEST(PathTextTest, Utf8TextNamesTheSamePathAndComesBack) {
  for (const std::string& name : names()) {
    const fs::path path = path_from_utf8(name);
    EXPECT_EQ(path, fs::path(std::u8string(name.begin(), name.end()))) << name;
    EXPECT_EQ(path_to_utf8(path), name);
    // Joined and taken apart again as text: nothing doubles.
    const fs::path joined = path_from_utf8(join_utf8(name, name));
    EXPECT_EQ(path_to_utf8(joined.filename()), name);
    EXPECT_EQ(path_to_utf8(joined.parent_path()), name);
  }
}

TEST(PathTextTest, AFolderMadeFromUtf8TextIsListedUnderThatText) {
  quorvex::test::TempDir dir;
  for (const std::string& name : names()) fs::create_directory(dir.path() / path_from_utf8(name));
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir.path())) listed.push_back(path_to_utf8(entry.path().filename()));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace ruvo::util
