/*
 * Checks the folder rules with made-up environments, so most cases do not depend on the variables
 * of the machine running them. The home folder is the exception: expand_user takes it from the
 * real process, and the expected paths are therefore built from home_folder as well. Tables pair
 * an environment with the path it must give.
 */
#include "ruvo/util/default_root.hpp"

#include <map>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

// The lambda owns its map, so the lookup stays valid after the caller's map is gone.
EnvLookup fake_env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// The home folder as expand_user finds it (HOME, or USERPROFILE on Windows).
std::filesystem::path home() {
  const auto found = home_folder();
  // Resolved because the functions under test return resolved paths; a home folder behind a link
  // would otherwise not compare equal.
  return found ? resolve_path(*found) : std::filesystem::path();
}

// "/" on POSIX, the working folder's drive on Windows.
std::filesystem::path top() { return std::filesystem::current_path().root_path(); }

TEST(AppDataRootTest, RuleFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  // The first row shows APPDATA winning over both others; the third shows empty values being
  // passed over until HOME gives the folder.
  const Case cases[] = {
      {{{"APPDATA", "/w/AppData/Roaming"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/w/AppData/Roaming/Quorvex"},
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data/Quorvex"},
      {{{"APPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/Quorvex"},
      {{{"HOME", "/h"}}, "/h/.local/share/Quorvex"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_data_root(fake_env(c.env)), c.expected);
  // With no variable at all there is no fallback to the password database, so the call throws.
  EXPECT_THROW(app_data_root(fake_env({})), ruvo::RuntimeError);
}

TEST(DefaultRootTest, VariableOrDefaultExpandedAndResolved) {
  const auto cwd = std::filesystem::current_path();
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  // The empty value gives the current folder, not the default: here, unlike in app_data_root,
  // being set is enough. In the fourth row "b/.." and "." drop out although the folders need not
  // exist.
  const Case cases[] = {
      {{}, home() / ".ruvo" / "mainnet"},
      {{{"RUVO_ROOT", ""}}, cwd},
      {{{"RUVO_ROOT", "~/elsewhere"}}, home() / "elsewhere"},
      {{{"RUVO_ROOT", (top() / "a/b/../c/./d").string()}}, top() / "a/c/d"},
      {{{"RUVO_ROOT", "rel"}}, cwd / "rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_root_from_env("RUVO_ROOT", "~/.ruvo/mainnet", fake_env(c.env)), c.expected);
  }
  EXPECT_EQ(default_root_from_env("RUVO_KEYS_ROOT", "~/.ruvo_keys", fake_env({})), home() / ".ruvo_keys");
  // This one reads the real environment, so only its being absolute can be checked.
  EXPECT_TRUE(DEFAULT_ROOT_PATH().is_absolute());
  EXPECT_EQ(&DEFAULT_KEYS_ROOT_PATH(), &DEFAULT_KEYS_ROOT_PATH());  // fixed once
}

TEST(DefaultRootTest, ResolveRootPathPrefersTheOverride) {
  const auto env = fake_env({{"RUVO_ROOT", (top() / "from/env").string()}});
  EXPECT_EQ(resolve_root_path(std::filesystem::path("~/over"), env), home() / "over");
  EXPECT_EQ(resolve_root_path(std::nullopt, env), top() / "from/env");
  EXPECT_EQ(resolve_root_path(std::nullopt, fake_env({})), home() / ".ruvo" / "mainnet");
}

TEST(ExpandUserTest, OnlyALeadingTilde) {
  const auto found = home_folder();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(expand_user("~"), *found);
  EXPECT_EQ(expand_user("~/a/b"), *found / "a/b");
  // A tilde further along the path is an ordinary name.
  EXPECT_EQ(expand_user("a/~"), "a/~");
  EXPECT_EQ(expand_user("~x/a"), "~x/a");
}

}  // namespace
}  // namespace ruvo::util
