/*
 * Hands out passphrase stores, either from a factory set at run time or from the platform, and
 * supplies an in-memory store whose handles share one state. The factory is a process-wide value
 * guarded by its own mutex. For the in-memory kind, handle() gives out objects that lock the
 * shared state, report a failure set by fail_with, and then work on the entries.
 */
#include "ruvo/util/os_passphrase_store.hpp"

#include <map>
#include <mutex>

namespace ruvo::util {

namespace {

// A static inside a function is built on first use and by one thread, so the mutex is ready even
// for calls made during static initialization.
std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty until a factory is set. Read or write it while holding factory_mutex().
PassphraseStoreFactory& factory() {
  static PassphraseStoreFactory f;
  return f;
}

}  // namespace

std::unique_ptr<OSPassphraseStore> get_os_passphrase_store() {
  PassphraseStoreFactory f;
  {
    // The lock covers the copy alone. The factory runs after it is released, so it may take its
    // time or call set_os_passphrase_store_factory itself without blocking on this non-recursive
    // mutex.
    std::lock_guard guard(factory_mutex());
    f = factory();
  }
  return f ? f() : platform_passphrase_store();
}

// Creates a store and drops it again on each call, so a factory that was set runs here too.
bool supports_os_passphrase_storage() { return get_os_passphrase_store() != nullptr; }

// Passing an empty function brings back the platform's store.
void set_os_passphrase_store_factory(PassphraseStoreFactory f) {
  std::lock_guard guard(factory_mutex());
  factory() = std::move(f);
}

// ---- In-memory store --------------------------------------------------------

struct InMemoryPassphraseStore::State {
  // Guards entries and failure for all handles on this state.
  mutable std::mutex mutex;
  // Keyed by service and user together, so one user name under two services has two entries.
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<std::string> failure;
};

namespace {

// Shares ownership of the state, so a handle keeps working after the InMemoryPassphraseStore that
// made it is gone.
class InMemoryHandle : public OSPassphraseStore {
 public:
  explicit InMemoryHandle(std::shared_ptr<InMemoryPassphraseStore::State> state) : state_(std::move(state)) {}

  std::optional<std::string> get_password(const std::string& service, const std::string& user) override;
  void set_password(const std::string& service, const std::string& user, const std::string& password) override;
  void delete_password(const std::string& service, const std::string& user) override;
  std::optional<StoredCredential> get_credential(const std::string& service, const std::string& user) override;

 private:
  std::shared_ptr<InMemoryPassphraseStore::State> state_;
};

}  // namespace

// The handle's operations need the state's layout, so they follow it here.
std::optional<std::string> InMemoryHandle::get_password(const std::string& service, const std::string& user) {
  std::lock_guard guard(state_->mutex);
  // Tested before the entries are touched, here and in the other operations, so nothing is changed
  // while a failure is set.
  if (state_->failure) throw PassphraseStoreError(*state_->failure);
  const auto it = state_->entries.find({service, user});
  if (it == state_->entries.end()) return std::nullopt;
  return it->second;
}

void InMemoryHandle::set_password(const std::string& service, const std::string& user, const std::string& password) {
  std::lock_guard guard(state_->mutex);
  if (state_->failure) throw PassphraseStoreError(*state_->failure);
  state_->entries[{service, user}] = password;
}

void InMemoryHandle::delete_password(const std::string& service, const std::string& user) {
  std::lock_guard guard(state_->mutex);
  if (state_->failure) throw PassphraseStoreError(*state_->failure);
  // Erasing by key returns 0 or 1; a missing entry is an error here, whereas get_password returns
  // an empty optional for it.
  if (state_->entries.erase({service, user}) == 0) throw PasswordDeleteError("Password not found");
}

std::optional<StoredCredential> InMemoryHandle::get_credential(const std::string& service, const std::string& user) {
  std::lock_guard guard(state_->mutex);
  if (state_->failure) throw PassphraseStoreError(*state_->failure);
  const auto it = state_->entries.find({service, user});
  if (it == state_->entries.end()) return std::nullopt;
  return StoredCredential{user, it->second};
}

InMemoryPassphraseStore::InMemoryPassphraseStore() : state_(std::make_shared<State>()) {}

std::unique_ptr<OSPassphraseStore> InMemoryPassphraseStore::handle() const {
  // A new object each time over the same state: a password set through one handle is seen by the
  // others.
  return std::make_unique<InMemoryHandle>(state_);
}

void InMemoryPassphraseStore::fail_with(std::optional<std::string> message) {
  std::lock_guard guard(state_->mutex);
  // std::nullopt ends the failure; the entries are left as they were.
  state_->failure = std::move(message);
}

// Does not look at failure, so a caller can see what is held even while the handles throw.
std::optional<std::string> InMemoryPassphraseStore::stored(const std::string& service, const std::string& user) const {
  std::lock_guard guard(state_->mutex);
  const auto it = state_->entries.find({service, user});
  if (it == state_->entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace ruvo::util
