#pragma once
// The service's configuration lock, as the user interface takes it: the
// service library's Lockfile on "<file>.lock" beside the configuration file
// (flock on a fresh descriptor, LockFileEx on Windows), so the user interface
// and the service never edit config.yaml at once. The user interface waits
// only a short time, since it waits on its event-loop thread.

#include <QString>
#include <chrono>
#include <memory>

namespace ruvo::util {
class Lockfile;
}

namespace quorvex::ui {

class ConfigLock {
 public:
  // Tries every 50 ms for at most `timeout`; locked() tells the outcome.
  ConfigLock(const QString& configFile, std::chrono::milliseconds timeout);
  ~ConfigLock();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  bool locked() const;

 private:
  std::unique_ptr<ruvo::util::Lockfile> lock_;
};

}  // namespace quorvex::ui
