/*
 * Keeps one KeyringWrapper for the process and settles which passphrase opens the file keyring.
 * Construction opens the keyring and caches a first candidate, from the credential store or else
 * the default setting, which stays unconfirmed until a check succeeds. obtain_current_passphrase
 * confirms that candidate or prompts for another. set_master_passphrase changes cache, hint and
 * file as one step and then brings the credential store into line. The override, the console
 * hooks, the shared slot and the cache have separate mutexes; the helpers returning references to
 * statics do not lock, so their callers must.
 */
#include "ruvo/util/keyring_wrapper.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ruvo/util/console_input.hpp"
#include "ruvo/util/default_root.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/os_passphrase_store.hpp"

namespace ruvo::util {

namespace {

// ---- The default-passphrase setting --------------------------------------

std::mutex& setting_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& default_passphrase_override() {
  static std::optional<std::string> value;
  return value;
}

// ---- The console ---------------------------------------------------------

std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

PassphraseConsole& console_hooks() {
  static PassphraseConsole hooks;
  return hooks;
}

// Works on a copy so that the hooks run with no lock held: reading a line can wait for a long
// time, and a hook may itself call set_passphrase_console.
PassphraseConsole current_console() {
  PassphraseConsole console;
  {
    std::lock_guard guard(console_mutex());
    console = console_hooks();
  }
  if (!console.read_line) console.read_line = [] { return read_console_line_without_echo(); };
  if (!console.write) {
    console.write = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  if (!console.sleep) console.sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
  if (!console.enable_colours) console.enable_colours = [] { enable_console_colours(); };
  return console;
}

// ---- The shared instance ---------------------------------------------------

struct SharedSlot {
  std::mutex mutex;
  std::shared_ptr<KeyringWrapper> instance;
  // Kept apart from the instance so that it survives cleanup_shared_instance; nullopt means the
  // default keys root.
  std::optional<std::filesystem::path> keys_root_path;
};

SharedSlot& shared_slot() {
  static SharedSlot slot;
  return slot;
}

const std::string kServiceName(MASTER_PASSPHRASE_SERVICE_NAME);
const std::string kUserName(MASTER_PASSPHRASE_USER_NAME);

}  // namespace

std::string DEFAULT_PASSPHRASE_IF_NO_MASTER_PASSPHRASE() {
  {
    std::lock_guard guard(setting_mutex());
    // An override holding an empty string still counts and is returned, whereas an empty
    // environment variable is treated as unset. Clearing the override brings back the value below,
    // fixed by the first call that got this far.
    if (default_passphrase_override()) return *default_passphrase_override();
  }
  static const std::string from_environment = [] {
    const char* value = std::getenv("RUVO_KEYRING_DEFAULT_PASSPHRASE");
    return value && *value ? std::string(value) : std::string(BUILT_IN_DEFAULT_PASSPHRASE);
  }();
  return from_environment;
}

void set_default_passphrase_if_no_master_passphrase(std::optional<std::string> passphrase) {
  std::lock_guard guard(setting_mutex());
  default_passphrase_override() = std::move(passphrase);
}

void set_passphrase_console(PassphraseConsole console) {
  std::lock_guard guard(console_mutex());
  console_hooks() = std::move(console);
}

std::string prompt_for_passphrase(std::string_view prompt) {
  PassphraseConsole console = current_console();
  console.write(prompt);
  std::optional<std::string> line = console.read_line();
  // Only the end of input is an error here; an empty line is returned as an empty passphrase and
  // left to the caller's check.
  if (!line) throw KeychainException("no passphrase given: the input has ended");
  return std::move(*line);
}

bool warn_if_macos_errSecInteractionNotAllowed(const std::exception& error) {
  // The match is on the error's text, so it depends on the store putting the number into its
  // message.
  if (std::string_view(error.what()).find("-25308") == std::string_view::npos) return false;
  current_console().write(
      "WARNING: Unable to access the macOS Keychain (-25308 errSecInteractionNotAllowed). Are you logged-in "
      "remotely?\n");
  return true;
}

std::string obtain_current_passphrase(KeyringWrapper& wrapper, std::string_view prompt, bool use_passphrase_cache) {
  if (use_passphrase_cache) {
    auto [cached, validated] = wrapper.get_cached_master_passphrase();
    if (cached && !cached->empty()) {
      if (validated) return *cached;
      if (wrapper.master_passphrase_is_valid(*cached)) {
        // Marking it validated lets later calls return it without checking it against the keyring
        // again.
        wrapper.set_cached_master_passphrase(*cached, true);
        return *cached;
      }
      // Dropped so that later calls go straight to the prompt instead of testing the same wrong
      // candidate again.
      wrapper.set_cached_master_passphrase(std::nullopt, false);
    }
  }
  PassphraseConsole console = current_console();
  // Three wrong answers cost three delays of 500 ms before the throw after the loop. End of input
  // leaves at once through the exception from prompt_for_passphrase.
  for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
    console.enable_colours();
    std::string passphrase = prompt_for_passphrase(prompt);
    if (wrapper.master_passphrase_is_valid(passphrase)) {
      if (use_passphrase_cache) wrapper.set_cached_master_passphrase(passphrase, true);
      return passphrase;
    }
    console.sleep(FAILED_ATTEMPT_DELAY);
    console.write("Incorrect passphrase\n\n");
  }
  throw KeychainMaxUnlockAttempts();
}

std::string obtain_current_passphrase(std::string_view prompt, bool use_passphrase_cache) {
  return obtain_current_passphrase(*KeyringWrapper::get_shared_instance(), prompt, use_passphrase_cache);
}

// ---- KeyringWrapper ----------------------------------------------------------

std::shared_ptr<KeyringWrapper> KeyringWrapper::get_shared_instance(bool create_if_necessary) {
  SharedSlot& slot = shared_slot();
  std::lock_guard guard(slot.mutex);
  if (slot.instance || !create_if_necessary) return slot.instance;
  // The mutex stays held during construction, so threads racing for the first use get the same
  // wrapper. It is not recursive: nothing the constructor runs may call get_shared_instance.
  slot.instance = std::make_shared<KeyringWrapper>(slot.keys_root_path.value_or(DEFAULT_KEYS_ROOT_PATH()));
  return slot.instance;
}

void KeyringWrapper::set_keys_root_path(const std::filesystem::path& keys_root_path) {
  SharedSlot& slot = shared_slot();
  std::lock_guard guard(slot.mutex);
  slot.keys_root_path = keys_root_path;
}

void KeyringWrapper::cleanup_shared_instance() {
  // Declared before the guard so that it is destroyed after it: if this was the last reference,
  // the wrapper's destructor runs with the mutex free. Callers that still hold a pointer keep the
  // old wrapper alive.
  std::shared_ptr<KeyringWrapper> released;
  SharedSlot& slot = shared_slot();
  std::lock_guard guard(slot.mutex);
  released = std::move(slot.instance);
}

KeyringWrapper::KeyringWrapper(const std::filesystem::path& keys_root_path) : keys_root_path_(keys_root_path) {
  // The keyring receives this object as its passphrase source before the cache is filled, so a
  // call back during create would find no cached passphrase.
  keyring_ = FileKeyring::create(keys_root_path_, *this);
  cached_passphrase_ = get_initial_cached_passphrase();
}

KeyringWrapper::~KeyringWrapper() = default;

std::string KeyringWrapper::get_initial_cached_passphrase() {
  if (supports_os_passphrase_storage()) {
    // A saved passphrase takes precedence over the default setting. Store errors that the read
    // does not absorb propagate and make the construction fail.
    if (auto stored = get_master_passphrase_from_credential_store()) return std::move(*stored);
  }
  return DEFAULT_PASSPHRASE_IF_NO_MASTER_PASSPHRASE();
}

std::pair<std::optional<std::string>, bool> KeyringWrapper::get_cached_master_passphrase() const {
  std::lock_guard guard(cache_mutex_);
  // Both members are copied under one lock, so the flag belongs to the passphrase it is returned
  // with.
  return {cached_passphrase_, cached_passphrase_is_validated_};
}

void KeyringWrapper::set_cached_master_passphrase(std::optional<std::string> passphrase, bool validated) {
  std::lock_guard guard(cache_mutex_);
  cached_passphrase_ = std::move(passphrase);
  cached_passphrase_is_validated_ = validated;
}

bool KeyringWrapper::has_cached_master_passphrase() const {
  std::lock_guard guard(cache_mutex_);
  return cached_passphrase_ && !cached_passphrase_->empty();
}

bool KeyringWrapper::has_master_passphrase() const { return keyring_->has_content(); }

bool KeyringWrapper::master_passphrase_is_valid(std::string_view passphrase, bool force_reload) {
  return keyring_->check_passphrase(passphrase, force_reload);
}

void KeyringWrapper::set_master_passphrase(const std::optional<std::string>& current_passphrase,
                                           const std::string& new_passphrase, const MasterPassphraseOptions& options) {
  {
    // From the check of the current passphrase to the write of the file no
    // other writer may come between.
    std::optional<FileKeyring::LockedScope> scope;
    if (options.write_to_keyring) scope.emplace(keyring_->lock_without_reload());
    // Under the lock the file as it is now decides.
    if (options.write_to_keyring) keyring_->reread_file_content();
    // A nullopt current passphrase skips this check; when the file is to be rewritten,
    // load_keyring then decides whether it opens.
    if (has_master_passphrase() && current_passphrase && !master_passphrase_is_valid(*current_passphrase)) {
      throw KeychainCurrentPassphraseIsInvalid();
    }
    // Both are saved before the first change, as the catch block needs them to undo the two steps
    // that precede the file write.
    const auto previous_cache = get_cached_master_passphrase();
    const auto previous_hint = keyring_->staged_passphrase_hint();
    set_cached_master_passphrase(new_passphrase, true);
    keyring_->set_passphrase_hint(options.passphrase_hint);
    if (options.write_to_keyring) {
      try {
        // The load has to come first: it opens the content with the old passphrase, and the write
        // then encrypts it under the new one, which is already cached.
        keyring_->load_keyring(current_passphrase);
        keyring_->write_keyring(true);
      } catch (...) {
        // Without this the cache would hold a passphrase marked as validated that does not open
        // the unchanged file.
        set_cached_master_passphrase(previous_cache.first, previous_cache.second);
        keyring_->restore_staged_passphrase_hint(previous_hint);
        throw;
      }
    }
  }
  // Done after the lock is released and the file is written, so an error thrown here leaves the
  // new passphrase in force. Without saving, an older copy is removed, because the next wrapper
  // would otherwise start from it.
  if (supports_os_passphrase_storage()) {
    if (options.save_passphrase) {
      save_master_passphrase_to_credential_store(new_passphrase);
    } else {
      remove_master_passphrase_from_credential_store();
    }
  }
}

void KeyringWrapper::remove_master_passphrase(const std::optional<std::string>& current_passphrase) {
  // The default options do the clearing: the hint is nullopt and save_passphrase is false.
  set_master_passphrase(current_passphrase, DEFAULT_PASSPHRASE_IF_NO_MASTER_PASSPHRASE());
}

void KeyringWrapper::save_master_passphrase_to_credential_store(const std::string& passphrase) {
  auto store = get_os_passphrase_store();
  if (!store) return;
  try {
    store->set_password(kServiceName, kUserName, passphrase);
  } catch (const PassphraseStoreError& error) {
    // When macOS refuses interaction the passphrase is simply not saved; the warning is printed
    // and the call returns normally.
    if (!warn_if_macos_errSecInteractionNotAllowed(error)) throw;
  }
}

void KeyringWrapper::remove_master_passphrase_from_credential_store() {
  auto store = get_os_passphrase_store();
  if (!store) return;
  try {
    store->delete_password(kServiceName, kUserName);
  } catch (const PasswordDeleteError&) {
    // A failed delete is accepted when no credential is there, since that is the wanted result. It
    // is rethrown only if one still exists.
    if (store->get_credential(kServiceName, kUserName)) throw;
  } catch (const PassphraseStoreError& error) {
    if (!warn_if_macos_errSecInteractionNotAllowed(error)) throw;
  }
}

std::optional<std::string> KeyringWrapper::get_master_passphrase_from_credential_store() {
  auto store = get_os_passphrase_store();
  if (!store) return std::nullopt;
  try {
    return store->get_password(kServiceName, kUserName);
  } catch (const PassphraseStoreUnavailable&) {
    // A store that does not answer is no store for reading.
    return std::nullopt;
  } catch (const PassphraseStoreError& error) {
    // After the warning the refusal counts as no saved passphrase, so construction goes on with
    // the default setting. Other store errors propagate.
    if (!warn_if_macos_errSecInteractionNotAllowed(error)) throw;
    return std::nullopt;
  }
}

std::optional<std::string> KeyringWrapper::get_master_passphrase_hint() const {
  return keyring_->get_passphrase_hint();
}

std::optional<std::string> KeyringWrapper::cached_passphrase() {
  std::lock_guard guard(cache_mutex_);
  if (cached_passphrase_ && !cached_passphrase_->empty()) return cached_passphrase_;
  return std::nullopt;
}

std::string KeyringWrapper::obtain_current_passphrase() {
  // The qualified name is needed: inside the class the plain name finds this member and hides the
  // free function.
  return ruvo::util::obtain_current_passphrase(*this, DEFAULT_PASSPHRASE_PROMPT, true);
}

}  // namespace ruvo::util
