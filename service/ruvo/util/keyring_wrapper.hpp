#pragma once
// The process-wide keyring wrapper: owns the file keyring, caches the master
// passphrase with whether it has been confirmed to open the keyring, sets,
// changes and removes the master passphrase (re-encrypting the keyring file),
// and keeps an optional copy of it in the operating system's credential
// store. Also the console prompt for the passphrase.
//
// While no master passphrase is set the keyring file is encrypted with the
// setting DEFAULT_PASSPHRASE_IF_NO_MASTER_PASSPHRASE (by default the
// built-in text below; the environment variable
// RUVO_KEYRING_DEFAULT_PASSPHRASE or set_default_passphrase_if_no_master_passphrase
// replaces it). A keyring written under one value opens only under the same.
//
// Threads: any thread may call; the shared instance and the cache are
// guarded by mutexes. Passphrase changes run under the keyring's lock file
// from the read of the file to its write. Passphrases never reach a log line
// or an error text.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ruvo/util/file_keyring.hpp"

namespace ruvo::util {

inline constexpr std::string_view BUILT_IN_DEFAULT_PASSPHRASE = "amber birds drift over six old hills to a calm blue bay";
inline constexpr std::string_view MASTER_PASSPHRASE_SERVICE_NAME = "Ruvo Passphrase";
inline constexpr std::string_view MASTER_PASSPHRASE_USER_NAME = "Ruvo Passphrase";
inline constexpr std::string_view DEFAULT_PASSPHRASE_PROMPT = "\x1b[33m\x1b[1m(Unlock Keyring)\x1b[0m Passphrase: ";
inline constexpr std::chrono::milliseconds FAILED_ATTEMPT_DELAY{500};
inline constexpr int MAX_RETRIES = 3;

// The setting in force: the value given to the setter, else
// RUVO_KEYRING_DEFAULT_PASSPHRASE (read once), else the built-in text.
std::string DEFAULT_PASSPHRASE_IF_NO_MASTER_PASSPHRASE();
void set_default_passphrase_if_no_master_passphrase(std::optional<std::string> passphrase);

// The console the prompt uses; tests replace it. `read_line` gives nullopt
// at the end of input.
struct PassphraseConsole {
  std::function<std::optional<std::string>()> read_line;
  std::function<void(std::string_view)> write;
  std::function<void(std::chrono::duration<double>)> sleep;
  std::function<void()> enable_colours;
};
// Empty members fall back to the real console, standard output and sleep.
void set_passphrase_console(PassphraseConsole console);

// Writes the prompt (no line end), reads one line without echo. At the end
// of input: KeychainException "no passphrase given: the input has ended"
// (never an empty passphrase).
std::string prompt_for_passphrase(std::string_view prompt);

struct MasterPassphraseOptions {
  bool write_to_keyring = true;
  std::optional<std::string> passphrase_hint;
  bool save_passphrase = false;
};

class KeyringWrapper final : public KeyringPassphraseSource {
 public:
  // The shared instance, made on first use for the configured keys root;
  // nullptr only when create_if_necessary is false and none exists. A failed
  // construction propagates and leaves no instance.
  static std::shared_ptr<KeyringWrapper> get_shared_instance(bool create_if_necessary = true);
  // The keys root of the next creation of the shared instance.
  static void set_keys_root_path(const std::filesystem::path& keys_root_path);
  // Drops the class's hold on the shared instance.
  static void cleanup_shared_instance();

  // Opens the file keyring (creating an empty one) and reads the credential
  // store for the initial cached passphrase (not validated).
  explicit KeyringWrapper(const std::filesystem::path& keys_root_path);
  ~KeyringWrapper() override;
  KeyringWrapper(const KeyringWrapper&) = delete;
  KeyringWrapper& operator=(const KeyringWrapper&) = delete;

  const std::filesystem::path& keys_root_path() const noexcept { return keys_root_path_; }
  FileKeyring& get_keyring() { return *keyring_; }

  std::pair<std::optional<std::string>, bool> get_cached_master_passphrase() const;
  void set_cached_master_passphrase(std::optional<std::string> passphrase, bool validated = false);
  bool has_cached_master_passphrase() const;

  // Whether the keyring file holds encrypted data (whichever passphrase).
  bool has_master_passphrase() const;
  bool master_passphrase_is_valid(std::string_view passphrase, bool force_reload = false);

  // KeychainCurrentPassphraseIsInvalid when the keyring has content and a
  // given current passphrase does not open it. Caches the new passphrase as
  // validated, stages the hint, re-encrypts the file under a fresh salt
  // (under the lock file, from read to write), then saves the passphrase to
  // the credential store or removes a saved copy. When the re-encryption
  // fails, the cache and the staged hint are restored and the failure
  // propagates.
  void set_master_passphrase(const std::optional<std::string>& current_passphrase, const std::string& new_passphrase,
                             const MasterPassphraseOptions& options = {});
  // Back to the default passphrase; hint and credential-store copy removed.
  void remove_master_passphrase(const std::optional<std::string>& current_passphrase);

  void save_master_passphrase_to_credential_store(const std::string& passphrase);
  void remove_master_passphrase_from_credential_store();
  std::optional<std::string> get_master_passphrase_from_credential_store();
  std::optional<std::string> get_master_passphrase_hint() const;

  // KeyringPassphraseSource: what the file keyring uses.
  std::optional<std::string> cached_passphrase() override;
  std::string obtain_current_passphrase() override;

 private:
  std::string get_initial_cached_passphrase();

  std::filesystem::path keys_root_path_;
  std::unique_ptr<FileKeyring> keyring_;
  mutable std::mutex cache_mutex_;
  std::optional<std::string> cached_passphrase_;
  bool cached_passphrase_is_validated_ = false;
};

// The current master passphrase of `wrapper`: with use_passphrase_cache a
// validated cached one at once, an unconfirmed one after a check (dropped
// when it fails); else asked for at the console up to MAX_RETRIES times,
// with FAILED_ATTEMPT_DELAY and "Incorrect passphrase\n" after each wrong
// one, then KeychainMaxUnlockAttempts.
std::string obtain_current_passphrase(KeyringWrapper& wrapper, std::string_view prompt = DEFAULT_PASSPHRASE_PROMPT,
                                      bool use_passphrase_cache = false);
// The same for the shared instance.
std::string obtain_current_passphrase(std::string_view prompt = DEFAULT_PASSPHRASE_PROMPT,
                                      bool use_passphrase_cache = false);

// A credential-store error from macOS's keychain refusing interaction
// (-25308): prints a warning line and returns true.
bool warn_if_macos_errSecInteractionNotAllowed(const std::exception& error);

}  // namespace ruvo::util
