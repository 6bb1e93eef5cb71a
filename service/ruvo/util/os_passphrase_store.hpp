#pragma once
// The operating system's credential store, where the master passphrase of
// the keyring may be kept: the Secret Service (libsecret over D-Bus) on
// Linux, the Credential Manager on Windows, or none where no store is
// reachable (a headless machine, no session bus): then nothing is stored and
// nothing is read. Every call to the Secret Service is time-limited, so an
// absent or stuck keyring daemon never hangs the caller.
//
// Entries are addressed by a service name and a user name. Handles are
// cheap; each may be used by one thread at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ruvo/util/errors.hpp"

namespace ruvo::util {

// The store's own failure (the store error).
class PassphraseStoreError : public RuvoError {
 public:
  explicit PassphraseStoreError(const std::string& message) : RuvoError(message) {}
};

// A deletion found no entry to delete.
class PasswordDeleteError : public PassphraseStoreError {
 public:
  explicit PasswordDeleteError(const std::string& message) : PassphraseStoreError(message) {}
};

// The store stopped answering within its time limit; callers that only read
// treat the store as absent.
class PassphraseStoreUnavailable : public PassphraseStoreError {
 public:
  explicit PassphraseStoreUnavailable(const std::string& message) : PassphraseStoreError(message) {}
};

struct StoredCredential {
  std::string username;
  std::string password;
};

class OSPassphraseStore {
 public:
  virtual ~OSPassphraseStore() = default;
  // The entry's password; nullopt when there is no entry.
  virtual std::optional<std::string> get_password(const std::string& service, const std::string& user) = 0;
  // Creates the entry or replaces its password.
  virtual void set_password(const std::string& service, const std::string& user, const std::string& password) = 0;
  // Removes the entry; PasswordDeleteError when there is none.
  virtual void delete_password(const std::string& service, const std::string& user) = 0;
  // The entry's record; nullopt when there is no entry.
  virtual std::optional<StoredCredential> get_credential(const std::string& service, const std::string& user) = 0;
};

// A fresh handle on the store in force, or nullptr when none is reachable.
std::unique_ptr<OSPassphraseStore> get_os_passphrase_store();

// Whether a credential store is reachable (true on Windows without a test).
bool supports_os_passphrase_storage();

// Replaces the platform's store for the whole process (tests use an
// in-memory store; a factory returning nullptr means "no store"). An empty
// function restores the platform's store.
using PassphraseStoreFactory = std::function<std::unique_ptr<OSPassphraseStore>()>;
void set_os_passphrase_store_factory(PassphraseStoreFactory factory);

// The platform's store, or nullptr when it is not reachable (one file per
// platform). On Linux reachability is probed once per process;
// probe_platform_passphrase_store probes again (at most a few seconds).
std::unique_ptr<OSPassphraseStore> platform_passphrase_store();
std::unique_ptr<OSPassphraseStore> probe_platform_passphrase_store();

// A store kept in memory. Handles made from one instance's `handle` share
// its entries. `fail_with` makes every operation throw PassphraseStoreError
// with that text (to act out a refusing store).
class InMemoryPassphraseStore {
 public:
  InMemoryPassphraseStore();
  std::unique_ptr<OSPassphraseStore> handle() const;
  void fail_with(std::optional<std::string> message);
  std::optional<std::string> stored(const std::string& service, const std::string& user) const;

  struct State;  // shared by the handles; internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ruvo::util
