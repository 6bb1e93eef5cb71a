#include "ui/core/config_lock.hpp"

#include <QFile>
#include <cstdio>

#include "ruvo/util/lock.hpp"

namespace quorvex::ui {

ConfigLock::ConfigLock(const QString& configFile, std::chrono::milliseconds timeout) {
  const std::filesystem::path path(QFile::encodeName(configFile).toStdString());
  const ruvo::util::Seconds limit = std::chrono::duration_cast<ruvo::util::Seconds>(timeout);
  const ruvo::util::Seconds poll{0.05};
  try {
    auto lock = std::make_unique<ruvo::util::Lockfile>(ruvo::util::Lockfile::create(path, limit, poll));
    lock->acquire(limit, poll);
    lock_ = std::move(lock);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "config: no lock on %s: %s\n", qPrintable(configFile), error.what());
  }
}

ConfigLock::~ConfigLock() = default;

bool ConfigLock::locked() const { return lock_ && lock_->is_locked(); }

}  // namespace quorvex::ui
