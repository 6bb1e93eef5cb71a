#pragma once
// The member's stored credentials: the user name in the preferences, the API
// key in the credential store only.

#include <QString>
#include <functional>

#include "ui/core/credential_store.hpp"
#include "ui/core/preferences.hpp"

namespace quorvex::ui {

class Credentials {
 public:
  // Both must outlive this object.
  Credentials(Preferences* preferences, CredentialStore* store)
      : preferences_(preferences), store_(store) {}

  // storeCredentials: `done(true)` when both are stored.
  void store(const QString& userName, const QString& apiKey, std::function<void(bool)> done);
  // loadCredentials: "" where absent. An API key that an earlier release left
  // in the preference "apikey" moves into the credential store (the
  // preference is then set to "").
  void load(std::function<void(QString userName, QString apiKey)> done);
  // clearCredentials: "username" set to "", the store entry removed.
  void clear(std::function<void()> done);

 private:
  Preferences* preferences_;
  CredentialStore* store_;
};

}  // namespace quorvex::ui
