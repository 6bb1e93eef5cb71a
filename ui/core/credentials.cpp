#include "ui/core/credentials.hpp"

namespace quorvex::ui {

void Credentials::store(const QString& userName, const QString& apiKey,
                        std::function<void(bool)> done) {
  if (!preferences_->setValue("username", userName)) {
    done(false);
    return;
  }
  store_->write(apiKey, [done = std::move(done)](bool ok) { done(ok); });
}

void Credentials::load(std::function<void(QString, QString)> done) {
  const QString userName = preferences_->text("username").value_or(QString());
  // The answer may come after this object is gone; it only uses the facilities.
  Preferences* preferences = preferences_;
  CredentialStore* store = store_;
  store_->read([preferences, store, userName, done = std::move(done)](bool ok, std::optional<QString> key) {
    if (ok && key && !key->isEmpty()) {
      done(userName, *key);
      return;
    }
    const QString legacy = preferences->text("apikey").value_or(QString());
    if (legacy.isEmpty()) {
      done(userName, QString());
      return;
    }
    // Clear the old plain-text copy only once the store holds the key.
    store->write(legacy, [preferences, userName, legacy, done](bool written) {
      if (written) preferences->setValue("apikey", QString());
      done(userName, legacy);
    });
  });
}

void Credentials::clear(std::function<void()> done) {
  preferences_->setValue("username", QString());
  store_->remove([done = std::move(done)](bool) { done(); });
}

}  // namespace quorvex::ui
