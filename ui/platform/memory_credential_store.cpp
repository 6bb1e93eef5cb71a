#include <QTimer>

#include "ui/platform/keychain_credential_store.hpp"

namespace quorvex::ui {

// The memory store answers on the next turn of the event loop, as the real
// store does.
void MemoryCredentialStore::read(std::function<void(bool, std::optional<QString>)> done) {
  const bool failing = failing_;
  const auto value = value_;
  QTimer::singleShot(0, [done = std::move(done), failing, value] {
    done(!failing, failing ? std::nullopt : value);
  });
}

void MemoryCredentialStore::write(const QString& value, std::function<void(bool)> done) {
  if (!failing_) value_ = value;
  QTimer::singleShot(0, [done = std::move(done), ok = !failing_] { done(ok); });
}

void MemoryCredentialStore::remove(std::function<void(bool)> done) {
  if (!failing_) value_.reset();
  QTimer::singleShot(0, [done = std::move(done), ok = !failing_] { done(ok); });
}

}  // namespace quorvex::ui
