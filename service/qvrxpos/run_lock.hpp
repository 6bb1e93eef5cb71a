#pragma once
// The liveness mark of one plotting run in one folder: a lock file that the
// run holds locked for as long as it lives. The system releases the lock when
// the process ends, however it ends, so a lock file that can be locked
// belongs to a run that is over. flock on POSIX, LockFileEx on Windows
// (run_lock_posix.cpp, run_lock_win.cpp); the lock excludes other lock
// objects of the same process too.

#include <cstdint>
#include <optional>
#include <string>

namespace qvrxpos {

class RunLock {
 public:
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();  // releases the lock; the file stays

  // Creates the lock file `path` and locks it. Nothing when `path` exists or
  // a cleaner claimed the new file before it was locked (try another name);
  // ruvo::RuntimeError when the file cannot be made.
  static std::optional<RunLock> create(const std::string& path);

  enum class Probe { live, ended, missing };
  // Whether the run that made `path` still lives. For an ended run the lock
  // is taken (into `claimed`), so that no one else removes the run's files
  // at the same time.
  static Probe probe(const std::string& path, std::optional<RunLock>& claimed);

  // Removes the lock file, then releases the lock.
  void remove() noexcept;

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  RunLock(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void release() noexcept;
  std::intptr_t handle_ = kNoHandle;
  std::string path_;
};

}  // namespace qvrxpos
