#include "ruvo/util/private_file_write.hpp"

#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/posix_fixtures.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using quorvex::test::ended_process_id;
using quorvex::test::mode_of;
using quorvex::test::names_in;
using quorvex::test::read_file;
using quorvex::test::write_file;

TEST(PrivateFileWrite, NewFoldersAndFileAreOwnerOnly) {
  const quorvex::test::TempDir dir;
  const auto target = dir / "a" / "b" / "secret.dat";
  write_private_file_atomically(target, "one");
  write_private_file_atomically(target, "two");
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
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
  if (!quorvex::test::can_act_as_another_user()) GTEST_SKIP() << "needs root to act as another user";
  const quorvex::test::TempDir dir;
  const auto shared = dir / "shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto target = shared / "cache.dat";
  write_file(target, "old content");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);

  const int exit_code = quorvex::test::exit_code_in_child([&] {
    if (!quorvex::test::become_nobody()) return 4;
    try {
      write_private_file_atomically(target, std::string(100000, 'n'));
      return 2;  // reported as success
    } catch (const std::filesystem::filesystem_error& error) {
      return std::string(error.what()).find("the old file is kept") != std::string::npos ? 0 : 3;
    }
  });
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_THAT(names_in(shared), ::testing::ElementsAre("cache.dat"));
}

}  // namespace
}  // namespace ruvo::util
