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
  // What the attempt came to: the lock is held; another holder kept it for
  // the whole time; or it could not be tried at all (no folder, no lock
  // file, a name the system refuses), with the reason in failure().
  enum class Outcome { held, heldByAnother, failed };

  // Tries every 50 ms for at most `timeout`; outcome() tells the result.
  ConfigLock(const QString& configFile, std::chrono::milliseconds timeout);
  ~ConfigLock();
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  Outcome outcome() const { return outcome_; }
  bool locked() const { return outcome_ == Outcome::held; }
  // The system's reason when the outcome is `failed`, else empty.
  const QString& failure() const { return failure_; }

 private:
  std::unique_ptr<ruvo::util::Lockfile> lock_;
  Outcome outcome_ = Outcome::failed;
  QString failure_;
};

}  // namespace quorvex::ui
