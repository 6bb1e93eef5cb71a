/*
 * Turns the service library's lock attempt, which reports trouble by throwing, into an outcome to
 * query.
 */
#include "ui/core/config_lock.hpp"

#include "ruvo/util/lock.hpp"
#include "ui/core/qt_path.hpp"

namespace quorvex::ui {

ConfigLock::ConfigLock(const QString& configFile, std::chrono::milliseconds timeout) {
  const ruvo::util::Seconds limit = std::chrono::duration_cast<ruvo::util::Seconds>(timeout);
  const ruvo::util::Seconds poll{0.05};
  try {
    auto lock = std::make_unique<ruvo::util::Lockfile>(ruvo::util::Lockfile::create(pathFromQString(configFile), limit, poll));
    lock->acquire(limit, poll);
    // Kept only once acquired, so a throw above leaves lock_ empty.
    lock_ = std::move(lock);
    outcome_ = Outcome::held;
  } catch (const ruvo::util::LockfileError&) {
    outcome_ = Outcome::heldByAnother;
  } catch (const std::exception& error) {
    outcome_ = Outcome::failed;
    failure_ = QString::fromUtf8(error.what());
  }
}

// Defined here because unique_ptr needs the complete Lockfile type to delete it.
ConfigLock::~ConfigLock() = default;

}  // namespace quorvex::ui
