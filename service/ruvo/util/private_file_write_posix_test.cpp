#include "ruvo/util/private_file_write.hpp"

#include <set>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using quorvex::test::read_file;
using quorvex::test::write_file;

int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<int>(info.st_mode & 07777);
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The id of a process that has ended (and been reaped).
pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(PrivateFileWrite, NewFoldersAndFileAreOwnerOnly) {
  const quorvex::test::TempDir dir;
  const auto target = dir / "a" / "b" / "secret.dat";
  write_private_file_atomically(target, "one");
  write_private_file_atomically(target, "two");
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(dir / "a"), 0700);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700);
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_THAT(names_in(dir / "a" / "b"), ::testing::ElementsAre("secret.dat"));
}

TEST(PrivateFileWrite, RemovesTheTemporariesOfWritersThatAreGone) {
  const quorvex::test::TempDir dir;
  const std::string gone = std::to_string(ended_process_id());
  const std::string own = std::to_string(::getpid());
  const std::string running = std::to_string(::getppid());
  const std::string random = ".00112233445566ff.tmp";
  struct Entry {
    std::string name;
    bool stays;
  };
  const Entry entries[] = {
      {"cache.dat." + gone + random, false},     // a killed save
      {"cache." + gone + random, false},         // a killed save of the older naming
      {"cache.dat." + own + random, true},       // this process may be writing it now
      {"cache.dat." + running + random, true},   // another writer that still runs
      {"other.dat." + gone + random, true},      // another target's
      {"cache.dat." + gone + ".0011.tmp", true}, // not a name the writer makes
      {"cache.dat." + gone + random + ".keep", true},
  };
  for (const auto& entry : entries) write_file(dir / entry.name, "secret");
  write_private_file_atomically(dir / "cache.dat", "new");

  std::set<std::string> expected{"cache.dat"};
  for (const auto& entry : entries)
    if (entry.stays) expected.insert(entry.name);
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_file(dir / "cache.dat"), "new");
}

// A rename refused for lack of permission (a sticky shared folder whose
// target belongs to another user, as a held-open target is on Windows): the
// target is never written in place, so it stays whole with its old content.
TEST(PrivateFileWrite, RefusedRenameFailsAndKeepsTheOldFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const quorvex::test::TempDir dir;
  const auto shared = dir / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto target = shared / "cache.dat";
  write_file(target, "old content");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
    try {
      write_private_file_atomically(target, std::string(100000, 'n'));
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
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_THAT(names_in(shared), ::testing::ElementsAre("cache.dat"));
}

}  // namespace
}  // namespace ruvo::util
