// Saving config.yaml where the platform refuses the rename, and after saves
// that were killed half-way.

#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/util/config.hpp"
#include "support/file_text.hpp"
#include "support/posix_fixtures.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using quorvex::test::ended_process_id;
using quorvex::test::names_in;
using quorvex::test::read_file;
using quorvex::test::write_file;

TEST(ConfigSave, RemovesWhatKilledSavesLeftButNotWhatRunningOnesUse) {
  const quorvex::test::TempDir dir;
  const auto folder = dir / "config";
  write_file(folder / "config.yaml", "a: 1\n");
  const std::string random = ".0123456789abcdef.tmp";
  const std::string gone = "config.yaml." + std::to_string(ended_process_id()) + random;
  const std::string running = "config.yaml." + std::to_string(::getppid()) + random;
  write_file(folder / gone / "config.yaml", "a: 0\n");  // a killed save's temporary folder
  write_file(folder / running / "config.yaml", "a: 0\n");
  write_file(folder / ("config.yaml." + std::to_string(ended_process_id()) + random), "a: 0\n");

  save_config(dir.path(), "config.yaml", YAML::Load("a: 2"));
  EXPECT_EQ(read_file(folder / "config.yaml"), "a: 2\n");
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"config.yaml", running}));
}

// The rename is refused (a sticky shared folder whose config.yaml belongs to
// another user, as a held-open file is on Windows): the save fails clearly
// and config.yaml keeps its old content whole; nothing is left beside it.
TEST(ConfigSave, RefusedRenameFailsAndKeepsTheOldFileWhole) {
  if (!quorvex::test::can_act_as_another_user()) GTEST_SKIP() << "needs root to act as another user";
  const quorvex::test::TempDir dir;
  const auto folder = dir / "config";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  write_file(folder / "config.yaml", "a: 1\n");
  ASSERT_EQ(::chmod((folder / "config.yaml").c_str(), 0666), 0);

  const int exit_code = quorvex::test::exit_code_in_child([&] {
    if (!quorvex::test::become_nobody()) return 4;
    try {
      save_config(dir.path(), "config.yaml", YAML::Load("a: 2"));
      return 2;  // reported as success
    } catch (const std::filesystem::filesystem_error& error) {
      return std::string(error.what()).find("the old file is kept") != std::string::npos ? 0 : 3;
    }
  });
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(read_file(folder / "config.yaml"), "a: 1\n");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"config.yaml"});
}

// The new file takes the replaced one's permission bits: a config.yaml the
// user made read-only, or private, stays so.
TEST(ConfigSave, KeepsThePermissionBitsOfTheFileItReplaces) {
  for (const mode_t mode : {0444, 0600, 0640, 0664}) {
    const quorvex::test::TempDir dir;
    const auto file = dir / "config" / "config.yaml";
    write_file(file, "a: 1\n");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    save_config(dir.path(), "config.yaml", YAML::Load("a: 2"));
    EXPECT_EQ(read_file(file), "a: 2\n");
    EXPECT_EQ(quorvex::test::mode_of(file), mode) << std::oct << mode;
  }
}

}  // namespace
}  // namespace ruvo::util
