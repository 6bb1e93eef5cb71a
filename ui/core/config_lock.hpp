#pragma once
// The service's configuration lock: an exclusive lock on "<file>.lock" beside
// the configuration file (flock on a fresh descriptor on Linux, LockFileEx on
// Windows), so the user interface and the service never edit config.yaml at
// once. Kept apart so it can give way to the service library's Lockfile.

#include <QString>
#include <chrono>

namespace quorvex::ui {

class ConfigLock {
 public:
  // Tries every 50 ms for at most `timeout`; locked() tells the outcome.
  ConfigLock(const QString& configFile, std::chrono::milliseconds timeout);
  ~ConfigLock();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  bool locked() const { return handle_ >= 0; }

 private:
  long long handle_ = -1;
};

}  // namespace quorvex::ui
