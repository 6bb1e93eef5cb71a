#pragma once
// Inter-process lock files. A Lockfile guards a path by holding an exclusive
// lock on a companion file beside it, named after the guarded file with
// ".lock" appended (`<dir>/config.yaml` -> `<dir>/config.yaml.lock`). The
// guarded file itself is never opened.
//
// Each acquisition opens the lock file afresh and locks that descriptor
// (flock on Linux, LockFileEx on Windows), so two Lockfile values for one
// path exclude each other even inside one process: a thread that already
// holds a path's lock and takes it again through a second value waits for
// itself. Code that may already hold the lock must not take it again.
//
// The lock ends with the process that holds it. The lock file stays in place
// after release (removing it would race with a waiting process).
//
// Threads: one Lockfile value is used by one thread at a time; different
// values may be used from different threads. Waiting blocks the calling
// thread (no event loop is involved).

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ruvo::util {

// Seconds as a real number, as the lock's time limits are given.
using Seconds = std::chrono::duration<double>;

// The lock was not obtained within a non-negative time-out. Its text names
// the lock file: "The file lock '<lock file>' could not be acquired.". It is
// thrown nested (std::throw_with_nested) around the underlying
// FileLockTimeout, its cause.
class LockfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock primitive's own time-out; only ever seen as the cause nested in a
// LockfileError.
class FileLockTimeout : public std::runtime_error {
 public:
  explicit FileLockTimeout(const std::filesystem::path& lock_file);
};

class Lockfile {
 public:
  class Scope;

  // Makes the folder of `path` (with missing ancestors, each new one
  // owner-only as create_private_directories makes them; an existing folder
  // is no error and keeps its mode) and returns an unlocked Lockfile for `path`'s lock file.
  // The lock file itself is created by the first acquire. A negative
  // `timeout` means no limit. Failures to make the folder propagate
  // (std::filesystem::filesystem_error).
  static Lockfile create(const std::filesystem::path& path, Seconds timeout = Seconds{-1},
                         Seconds poll_interval = Seconds{0.05});

  // The lock file that belongs to a guarded path.
  static std::filesystem::path lock_path_for(const std::filesystem::path& path);

  Lockfile(Lockfile&& other) noexcept;
  Lockfile& operator=(Lockfile&& other) noexcept;
  Lockfile(const Lockfile&) = delete;
  Lockfile& operator=(const Lockfile&) = delete;
  // Releases the lock when it is held.
  ~Lockfile();

  // Waits for the lock: one attempt, then one every `poll_interval` until it
  // is held or (for a non-negative `timeout`) more than `timeout` has passed
  // since the start; then throws LockfileError (nothing is held afterwards
  // and the value can be used again). A timeout of 0 makes exactly one
  // attempt. Other failures (the lock file cannot be created or opened)
  // propagate as std::system_error, not as LockfileError. Acquiring a value
  // that already holds its lock is a logic error (std::logic_error).
  void acquire(Seconds timeout, Seconds poll_interval);

  // Gives the lock back; does nothing when it is not held. Never throws.
  void release() noexcept;

  // Scoped use: acquires with the value's own timeout and poll interval and
  // releases when the Scope ends, also by an exception (which passes on).
  // The Lockfile must outlive the Scope.
  [[nodiscard]] Scope scope();

  bool is_locked() const noexcept { return handle_ >= 0; }
  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }
  Seconds timeout() const noexcept { return timeout_; }
  Seconds poll_interval() const noexcept { return poll_interval_; }

 private:
  Lockfile(std::filesystem::path lock_path, Seconds timeout, Seconds poll_interval);

  std::filesystem::path lock_path_;
  Seconds timeout_;
  Seconds poll_interval_;
  // Platform handle of the locked lock file (a descriptor on POSIX); -1 when
  // no lock is held.
  long long handle_ = -1;
};

class Lockfile::Scope {
 public:
  Scope(Scope&& other) noexcept : lockfile_(other.lockfile_) { other.lockfile_ = nullptr; }
  Scope& operator=(Scope&&) = delete;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    if (lockfile_ != nullptr) lockfile_->release();
  }

  Lockfile& lockfile() const noexcept { return *lockfile_; }

 private:
  friend class Lockfile;
  explicit Scope(Lockfile& lockfile) : lockfile_(&lockfile) {}
  Lockfile* lockfile_;
};

}  // namespace ruvo::util
