#pragma once
// POSIX-only fixtures for tests: work run in a forked child process (as
// another user or under a file size limit, which the test process itself must
// not take on), the id of a process that has ended, and file mode bits.
// Include it from *_posix_test.cpp files or from tests that are not built for
// Windows only.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace quorvex::test {

// The exit code of a child whose work threw an exception that it did not
// catch itself.
inline constexpr int kChildThrew = 100;

// Forks a child that runs `work` and exits with the code it returns
// (kChildThrew when it throws), without running the parent's exit handlers
// or test teardown. Returns the child's id; fails the test and returns -1
// when no child could be made. The child may not use ASSERT/EXPECT: its
// exit code is the result.
inline pid_t start_child(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = kChildThrew;
    try {
      code = work();
    } catch (...) {
    }
    ::_exit(code);
  }
  EXPECT_GE(child, 0) << "fork failed";
  return child;
}

// Waits for a child of start_child and returns its exit code; fails the
// test and returns -1 when it cannot be waited for or a signal ended it.
inline int exit_code_of(pid_t child) {
  if (child < 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid failed for child " << child;
    return -1;
  }
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "child " << child << " did not exit (ended by signal "
                  << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    return -1;
  }
  return WEXITSTATUS(status);
}

// Runs `work` in a child (see start_child) and returns its exit code once it
// has ended.
inline int exit_code_in_child(const std::function<int()>& work) { return exit_code_of(start_child(work)); }

// The id of a process that has ended and been reaped: no process runs under
// it (until the system hands it out again).
inline pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Only root may act as another user (become_nobody).
inline bool can_act_as_another_user() { return ::geteuid() == 0; }

// Makes the calling process the unprivileged user and group "nobody"
// (65534); meant for a child, since the change cannot be undone. False when
// it was refused.
inline bool become_nobody() { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }

// Lets the calling process write no file past `bytes`: a write beyond it
// fails with EFBIG instead of raising SIGXFSZ. Meant for a child, as the
// limit stays. False when the limit was refused.
inline bool limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// The mode bits of a file or folder (permissions with the set-id and sticky
// bits); fails the test when it cannot be read.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace quorvex::test
