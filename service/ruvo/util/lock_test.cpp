/*
 * Exercises Lockfile as the guard of a neighbouring path: what create() leaves on disk, how long
 * acquire() waits and when ownership ends. Each test works in its own TempDir, so the lock files
 * of different tests do not meet. Contention is built from two values in one thread, from a second
 * thread and from a forked child, because the lock has to exclude in each of these settings.
 * acquire() takes the time-out first and the poll interval second; a negative time-out waits
 * without limit.
 */
#include "ruvo/util/lock.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LockfileTest, CreateMakesTheFolderButNotTheLockFile) {
  quorvex::test::TempDir dir;
  const auto guarded = dir / "a" / "b" / "b.yaml";
  Lockfile lock = Lockfile::create(guarded);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  EXPECT_FALSE(std::filesystem::exists(guarded));
  EXPECT_EQ(lock.lock_path(), dir / "a" / "b" / "b.yaml.lock");  // the whole name, ".lock" appended
  EXPECT_FALSE(std::filesystem::exists(lock.lock_path()));
  EXPECT_EQ(lock.timeout(), Seconds{-1});
  EXPECT_EQ(lock.poll_interval(), Seconds{0.05});

  // The lock file appears only now, on the first acquire; the guarded file itself is not created
  // by locking.
  lock.acquire(0s, 0.05s);
  EXPECT_TRUE(lock.is_locked());
  EXPECT_TRUE(std::filesystem::exists(lock.lock_path()));
  EXPECT_FALSE(std::filesystem::exists(guarded));
  lock.release();
  EXPECT_FALSE(lock.is_locked());
}

// Lock files often come first in folders that will hold secrets.
TEST(LockfileTest, FoldersThatCreateMakesAreOwnerOnly) {
  quorvex::test::TempDir dir;
  std::filesystem::create_directories(dir / "old");
  // Set explicitly, because the mode that create_directories gives depends on the process's umask.
  std::filesystem::permissions(dir / "old", std::filesystem::perms(0755));
  (void)Lockfile::create(dir / "old" / "new" / "deeper" / "keyring.yaml");
  const auto mode = [](const std::filesystem::path& folder) {
    // The mask keeps the nine permission bits and drops set-group-ID, which a new folder can
    // inherit from its parent.
    return static_cast<int>(std::filesystem::status(folder).permissions()) & 0777;
  };
  EXPECT_EQ(mode(dir / "old"), 0755);  // an existing folder keeps its mode
  EXPECT_EQ(mode(dir / "old" / "new"), 0700);
  EXPECT_EQ(mode(dir / "old" / "new" / "deeper"), 0700);
}

// A lock owned by the whole process would be granted twice here; the values conflict because each
// try opens a descriptor or handle of its own.
TEST(LockfileTest, TwoValuesForOnePathExcludeEachOtherInOneThread) {
  quorvex::test::TempDir dir;
  Lockfile first = Lockfile::create(dir / "x.yaml");
  Lockfile second = Lockfile::create(dir / "x.yaml");
  first.acquire(0s, 0.05s);
  try {
    second.acquire(0s, 0.05s);
    FAIL() << "second lock was granted";
  } catch (const LockfileError& error) {
    EXPECT_EQ(std::string(error.what()), "The file lock '" + (dir / "x.yaml.lock").string() + "' could not be acquired.");
    // The cause is the primitive's time-out.
    try {
      // rethrow_if_nested returns quietly when the error carries no cause, so reaching the next
      // line means the nesting was lost.
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const FileLockTimeout& cause) {
      EXPECT_STREQ(cause.what(), error.what());
    }
  }
  EXPECT_FALSE(second.is_locked());
  first.release();
  second.acquire(0s, 0.05s);  // usable again after the time-out
  EXPECT_TRUE(second.is_locked());
}

// Another thread of the same process holds the lock: a time-out of 0 fails at
// once, a positive one after a little more than its length, and no limit
// returns as soon as the holder lets go.
TEST(LockfileTest, WaitingRulesAgainstAnotherThread) {
  quorvex::test::TempDir dir;
  std::promise<void> locked;
  std::promise<void> let_go;
  std::thread holder([&] {
    Lockfile lock = Lockfile::create(dir / "c.yaml");
    auto scope = lock.scope();
    // Signalled only once the scope exists, so the main thread cannot get in before the holder.
    locked.set_value();
    let_go.get_future().wait();
  });
  locked.get_future().wait();

  Lockfile waiter = Lockfile::create(dir / "c.yaml");
  auto start = Clock::now();
  EXPECT_THROW(waiter.acquire(0s, 0.05s), LockfileError);
  EXPECT_LT(Clock::now() - start, 500ms);

  start = Clock::now();
  EXPECT_THROW(waiter.acquire(0.3s, 0.05s), LockfileError);
  const auto waited = Clock::now() - start;
  // The lower bound is strict, since giving up before 0.3 s would break the time-out; the upper
  // one is loose to allow for a busy machine.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);

  auto released_at = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(150ms);
    // The time is taken before the holder is told to let go, so a waiter that returns earlier than
    // this must have been let in while the lock was held.
    const auto at = Clock::now();
    let_go.set_value();
    return at;
  });
  waiter.acquire(Seconds{-1}, 0.01s);
  EXPECT_GE(Clock::now(), released_at.get());
  EXPECT_TRUE(waiter.is_locked());
  holder.join();
}

TEST(LockfileTest, ScopeReleasesWhenTheBlockThrows) {
  quorvex::test::TempDir dir;
  Lockfile lock = Lockfile::create(dir / "s.yaml", 0s);
  EXPECT_THROW(
      {
        auto scope = lock.scope();
        EXPECT_TRUE(scope.lockfile().is_locked());
        throw std::out_of_range("inside");
      },
      std::out_of_range);
  EXPECT_FALSE(lock.is_locked());
  Lockfile other = Lockfile::create(dir / "s.yaml");
  // A second value shows that the system's lock is gone, not just the first value's own flag.
  other.acquire(0s, 0.05s);
  EXPECT_TRUE(other.is_locked());
}

TEST(LockfileTest, DestroyingAHeldValueReleasesIt) {
  quorvex::test::TempDir dir;
  {
    Lockfile lock = Lockfile::create(dir / "d.yaml");
    lock.acquire(0s, 0.05s);
    Lockfile moved = std::move(lock);
    EXPECT_FALSE(lock.is_locked());  // NOLINT(bugprone-use-after-move): the moved-from value is empty
    EXPECT_TRUE(moved.is_locked());
  }
  Lockfile again = Lockfile::create(dir / "d.yaml");
  EXPECT_NO_THROW(again.acquire(0s, 0.05s));
}

TEST(LockfileTest, FailuresOtherThanTimeOutAreNotLockfileErrors) {
  quorvex::test::TempDir dir;
  // The lock file's place is taken by a folder: opening it fails.
  std::filesystem::create_directories(dir / "f.yaml.lock");
  // create() does not open the lock file, so it succeeds even here and the failure surfaces in
  // acquire().
  Lockfile lock = Lockfile::create(dir / "f.yaml");
  EXPECT_THROW(lock.acquire(0s, 0.05s), std::system_error);
}

// A child process holds the lock until told to let go.
TEST(LockfileTest, ExcludesAnotherProcess) {
  quorvex::test::TempDir dir;
  const auto guarded = dir / "p.yaml";
  // One pipe for each direction: the child reports that it holds the lock, and the parent tells it
  // to let go.
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status names the step that failed: 2 for the report, 3 for the wait, 4 for an
    // exception, 0 for none.
    int status = 0;
    try {
      Lockfile lock = Lockfile::create(guarded);
      lock.acquire(Seconds{-1}, 0.01s);
      char byte = 'L';
      if (::write(to_parent[1], &byte, 1) != 1) status = 2;
      if (::read(to_child[0], &byte, 1) != 1) status = 3;
      lock.release();
    } catch (...) {
      // No exception may leave this branch, or the child would run on through its copy of the test
      // runner.
      status = 4;
    }
    ::_exit(status);
  }
  char byte = 0;
  // Blocks until the child holds the lock; without this the parent could take it first.
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);

  Lockfile mine = Lockfile::create(guarded);
  auto start = Clock::now();
  EXPECT_THROW(mine.acquire(0s, 0.05s), LockfileError);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_THROW(mine.acquire(0.2s, 0.05s), LockfileError);

  byte = 'U';
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  mine.acquire(Seconds{-1}, 0.01s);
  EXPECT_TRUE(mine.is_locked());

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended normally, not by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

}  // namespace
}  // namespace ruvo::util
