#pragma once
// The member's stored credentials: the user name in the preferences, the API
// key in the credential store only.

#include <QString>
#include <functional>

#include "ui/core/credential_store.hpp"
#include "ui/core/preferences.hpp"

namespace quorvex::ui {

struct LoadedCredentials {
  QString userName;  // "" where absent
  QString apiKey;    // "" where absent
  // The key came from an earlier release's preference and the credential
  // store did not take it: it is in memory only and serves this run.
  bool keyForThisRunOnly = false;
};

class Credentials {
 public:
  // Both must outlive this object.
  Credentials(Preferences* preferences, CredentialStore* store)
      : preferences_(preferences), store_(store) {}

  // storeCredentials: `done(true)` when both are stored.
  void store(const QString& userName, const QString& apiKey, std::function<void(bool)> done);
  // loadCredentials. An API key that an earlier release left in the
  // preference "apikey" moves into the credential store. The preference is
  // removed whatever the store says: the key never stays on disk in the clear.
  void load(std::function<void(LoadedCredentials)> done);
  // clearCredentials: "username" set to "", an earlier release's plain
  // "apikey" removed, the store entry removed.
  void clear(std::function<void()> done);

 private:
  Preferences* preferences_;
  CredentialStore* store_;
};

}  // namespace quorvex::ui
