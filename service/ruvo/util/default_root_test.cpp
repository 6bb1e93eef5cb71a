#include "ruvo/util/default_root.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

EnvLookup fake_env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

std::filesystem::path home() { return resolve_path(std::getenv("HOME")); }

TEST(AppDataRootTest, RuleFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {{{"APPDATA", "/w/AppData/Roaming"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/w/AppData/Roaming/Quorvex"},
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data/Quorvex"},
      {{{"APPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/Quorvex"},
      {{{"HOME", "/h"}}, "/h/.local/share/Quorvex"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_data_root(fake_env(c.env)), c.expected);
  EXPECT_THROW(app_data_root(fake_env({})), ruvo::RuntimeError);
}

TEST(DefaultRootTest, VariableOrDefaultExpandedAndResolved) {
  const auto cwd = std::filesystem::current_path();
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {{}, home() / ".ruvo" / "mainnet"},
      {{{"RUVO_ROOT", ""}}, cwd},
      {{{"RUVO_ROOT", "~/elsewhere"}}, home() / "elsewhere"},
      {{{"RUVO_ROOT", "/a/b/../c/./d"}}, "/a/c/d"},
      {{{"RUVO_ROOT", "rel"}}, cwd / "rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_root_from_env("RUVO_ROOT", "~/.ruvo/mainnet", fake_env(c.env)), c.expected);
  }
  EXPECT_EQ(default_root_from_env("RUVO_KEYS_ROOT", "~/.ruvo_keys", fake_env({})), home() / ".ruvo_keys");
  EXPECT_TRUE(DEFAULT_ROOT_PATH().is_absolute());
  EXPECT_EQ(&DEFAULT_KEYS_ROOT_PATH(), &DEFAULT_KEYS_ROOT_PATH());  // fixed once
}

TEST(DefaultRootTest, ResolveRootPathPrefersTheOverride) {
  const auto env = fake_env({{"RUVO_ROOT", "/from/env"}});
  EXPECT_EQ(resolve_root_path(std::filesystem::path("~/over"), env), home() / "over");
  EXPECT_EQ(resolve_root_path(std::nullopt, env), "/from/env");
  EXPECT_EQ(resolve_root_path(std::nullopt, fake_env({})), home() / ".ruvo" / "mainnet");
}

TEST(DefaultRootTest, ResolvingFollowsLinks) {
  quorvex::test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(resolve_path(dir / "link" / "missing" / ".." / "x"), resolve_path(dir / "real" / "x"));
}

TEST(ExpandUserTest, OnlyALeadingTilde) {
  EXPECT_EQ(expand_user("~"), std::filesystem::path(std::getenv("HOME")));
  EXPECT_EQ(expand_user("~/a/b"), std::filesystem::path(std::getenv("HOME")) / "a/b");
  EXPECT_EQ(expand_user("a/~"), "a/~");
  EXPECT_EQ(expand_user("~x/a"), "~x/a");
}

}  // namespace
}  // namespace ruvo::util
