#include "ruvo/util/path.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "ruvo/util/default_root.hpp"

namespace ruvo::util {
namespace {

TEST(PathFromRootTest, Cases) {
  const std::filesystem::path home = resolve_path(std::getenv("HOME"));
  struct Case {
    std::filesystem::path root;
    std::filesystem::path path;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/srv/root", "info.log", "/srv/root/info.log"},
      {"/srv/root", "log/debug.log", "/srv/root/log/debug.log"},
      {"/srv/root", "../beside/x", "/srv/beside/x"},
      {"/srv/root", "~/x", "/srv/root/~/x"},  // the path is not expanded
      {"~/root", "x", home / "root" / "x"},   // the root is
      {"/srv/root", "/abs/./y/../z", "/abs/z"},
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
