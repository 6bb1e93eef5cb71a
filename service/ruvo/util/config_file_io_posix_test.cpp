// Saving config.yaml where the platform refuses the rename, and after saves
// that were killed half-way.

#include <set>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/util/config.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using quorvex::test::read_file;
using quorvex::test::write_file;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const quorvex::test::TempDir dir;
  const auto folder = dir / "config";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  write_file(folder / "config.yaml", "a: 1\n");
  ASSERT_EQ(::chmod((folder / "config.yaml").c_str(), 0666), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
    try {
      save_config(dir.path(), "config.yaml", YAML::Load("a: 2"));
      status = 2;  // reported as success
    } catch (const std::filesystem::filesystem_error& error) {
      status = std::string(error.what()).find("the old file is kept") != std::string::npos ? 0 : 3;
    } catch (...) {
      status = 5;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(folder / "config.yaml"), "a: 1\n");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"config.yaml"});
}

}  // namespace
}  // namespace ruvo::util
