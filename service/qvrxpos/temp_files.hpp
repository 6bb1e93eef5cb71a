#pragma once
// The temporary files of one plotting run: names unique to the run, removal
// of every file still present when the run ends (on success and on failure
// alike), and a mark that tells a later run whether this one still lives.
//
// Every file of a run in a folder is named
//   <stem>.run<pid>-<16 hex digits>.<part>.tmp
// beside the run's lock file <stem>.run<pid>-<16 hex digits>.lock, which the
// run holds locked (run_lock.hpp) from before its first file in that folder
// until after its last is gone. A run that is killed leaves its files; the
// system releases its lock, and remove_ended_runs() then tells them from a
// live run's. Used by one plotting thread; make() and release() are
// thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvrxpos/run_lock.hpp"

namespace qvrxpos {

class TempFiles {
 public:
  // `stem` is the plot's file name. Locks the run's mark in each of
  // `folders` at once. Throws ruvo::RuntimeError when a folder cannot take
  // the lock file.
  TempFiles(const std::string& stem, const std::vector<std::string>& folders);
  // Removes every registered file, then the run's lock files.
  ~TempFiles();
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  // A path in `folder` for the part `what`, registered for removal. A folder
  // not given to the constructor is marked first.
  std::string make(const std::string& folder, const std::string& what);
  // Removes one registered file now.
  void remove(const std::string& path);
  // Forgets a path without removing it (the finished plot).
  void release(const std::string& path);
  void remove_all() noexcept;

 private:
  void lock_folder(const std::string& folder);  // with mutex_ held

  std::string prefix_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::map<std::string, RunLock> locks_;  // by folder
};

// What remove_ended_runs took away.
struct RemovedLeftovers {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Removes from `folder` the files of plotting runs that have ended without
// removing them (killed, crashed, power lost): only runs whose lock is free.
// A live run's files, in this process or another, are never touched, nor
// any file not named as above. Best effort: what cannot be removed stays.
RemovedLeftovers remove_ended_runs(const std::string& folder) noexcept;

}  // namespace qvrxpos
