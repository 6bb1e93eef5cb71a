#include "ui/core/credentials.hpp"

#include <cstdio>

namespace quorvex::ui {
namespace {

// Where earlier releases kept the API key in the clear.
constexpr const char* kPlainKey = "apikey";

void removePlainKey(Preferences* preferences) {
  if (!preferences->value(kPlainKey)) return;
  if (!preferences->remove(kPlainKey)) {
    std::fprintf(stderr, "credentials: the preferences still hold an earlier release's API key: it could not be removed\n");
  }
}

}  // namespace

void Credentials::store(const QString& userName, const QString& apiKey,
                        std::function<void(bool)> done) {
  if (!preferences_->setValue("username", userName)) {
    done(false);
    return;
  }
  store_->write(apiKey, [done = std::move(done)](bool ok) { done(ok); });
}

void Credentials::load(std::function<void(LoadedCredentials)> done) {
  const QString userName = preferences_->text("username").value_or(QString());
  // The answer may come after this object is gone; it only uses the facilities.
  Preferences* preferences = preferences_;
  CredentialStore* store = store_;
  store_->read([preferences, store, userName, done = std::move(done)](bool ok, std::optional<QString> key) {
    const QString legacy = preferences->text(kPlainKey).value_or(QString());
    const bool stored = ok && key && !key->isEmpty();
    if (stored || legacy.isEmpty()) {
      // A plain copy beside a stored key is a leftover: it goes too.
      removePlainKey(preferences);
      done({userName, stored ? *key : QString(), false});
      return;
    }
    // Removed only once the store has answered, so a key that can move is not
    // lost on the way; removed whatever the answer.
    store->write(legacy, [preferences, userName, legacy, done](bool written) {
      removePlainKey(preferences);
      if (!written) {
        std::fprintf(stderr, "credentials: the credential store did not take the API key of an earlier release; "
                             "it serves this run only\n");
      }
      done({userName, legacy, !written});
    });
  });
}

void Credentials::clear(std::function<void()> done) {
  preferences_->setValue("username", QString());
  removePlainKey(preferences_);
  store_->remove([done = std::move(done)](bool) { done(); });
}

}  // namespace quorvex::ui
