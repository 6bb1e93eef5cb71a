#include "ruvo/util/path.hpp"

#include <gtest/gtest.h>

#include "ruvo/util/default_root.hpp"

namespace ruvo::util {
namespace {

TEST(PathFromRootTest, Cases) {
  // The home folder as expand_user finds it (HOME on POSIX, USERPROFILE on
  // Windows), and a top folder that is absolute on both ("/" or the drive of
  // the working folder).
  const auto home_found = home_folder();
  ASSERT_TRUE(home_found.has_value());
  const std::filesystem::path home = resolve_path(*home_found);
  const std::filesystem::path top = std::filesystem::current_path().root_path();
  struct Case {
    std::filesystem::path root;
    std::filesystem::path path;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {top / "srv/root", "info.log", top / "srv/root/info.log"},
      {top / "srv/root", "log/debug.log", top / "srv/root/log/debug.log"},
      {top / "srv/root", "../beside/x", top / "srv/beside/x"},
      {top / "srv/root", "~/x", top / "srv/root/~/x"},  // the path is not expanded
      {"~/root", "x", home / "root" / "x"},             // the root is
      {top / "srv/root", top / "abs/./y/../z", top / "abs/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_from_root(c.root, c.path), c.expected) << c.root << " " << c.path;
}

TEST(MakePathRelativeTest, Cases) {
  struct Case {
    std::filesystem::path path;
    std::filesystem::path root;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/srv/root/a/b", "/srv/root", "a/b"},
      {"/srv/root", "/srv/root", "."},
      {"/srv/root/", "/srv/root", "."},
      {"/srv/rootx/a", "/srv/root", "/srv/rootx/a"},
      {"/srv/other/a", "/srv/root", "/srv/other/a"},
      {"rel/a", "/srv/root", "rel/a"},
      {"/srv/root/a", "~/root", "/srv/root/a"},  // nothing is expanded
  };
  for (const auto& c : cases) EXPECT_EQ(make_path_relative(c.path, c.root), c.expected) << c.path << " " << c.root;
}

}  // namespace
}  // namespace ruvo::util
