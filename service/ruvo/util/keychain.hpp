#pragma once
// The key store (module ruvo.util.keychain): the user's BLS keys in numbered
// slots of the encrypted keyring file, reached through the process-wide
// keyring wrapper. Slot `index` of a keychain with user U and service S is
// the keyring entry of service S, user "wallet-" + U + "-" + index; its secret
// is the 48-byte public key, followed for a private key by the entropy of its
// mnemonic (16..32 bytes). Private keys are never stored: every read with
// secrets derives them again from the entropy. Labels belong to fingerprints.
//
// Also here: the mnemonic codec (mnemonic.hpp), the key records
// (key_data.hpp) and the master passphrase operations (static members).
//
// A Keychain holds only its two names and the shared wrapper, so two
// keychains with the same names see the same keys. Every operation runs on
// the caller's thread and blocks for the keyring's lock file and file work;
// adding and deleting keys hold the lock file for the whole operation, so
// concurrent writers in other processes cannot come between the search for
// a free slot and the write.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "ruvo/util/key_data.hpp"
#include "ruvo/util/keyring_wrapper.hpp"
#include "ruvo/util/mnemonic.hpp"

namespace ruvo::util {

inline constexpr std::string_view CURRENT_KEY_VERSION = "1.8";
inline constexpr std::string_view DEFAULT_USER = "user-ruvo-1.8";
inline constexpr std::string_view DEFAULT_SERVICE = "ruvo-user-ruvo-1.8";
inline constexpr int MAX_KEYS = 101;
inline constexpr int MIN_PASSPHRASE_LEN = 8;

std::string default_keychain_user();
std::string default_keychain_service();
// "wallet-" + user + "-" + index.
std::string get_private_key_user(std::string_view user, int index);
// The keys root of the shared wrapper, when called before it is made.
void set_keys_root_path(const std::filesystem::path& keys_root_path);

struct PassphraseRequirements {
  bool is_optional = true;
  int min_length = MIN_PASSPHRASE_LEN;
};
PassphraseRequirements passphrase_requirements();

// A private key with the entropy of its mnemonic.
using PrivateKeyWithEntropy = std::pair<qvrx_rs::PrivateKey, ruvo::Bytes>;
// What add_key gives: the private key, or the public key of a public-only add.
using AddedKey = std::variant<qvrx_rs::PrivateKey, qvrx_rs::G1Element>;

class Keychain {
 public:
  // Default names when none are given. Makes the shared wrapper on first use
  // (reads the keyring file, creating an empty one, and the credential
  // store); its failures propagate.
  explicit Keychain(std::optional<std::string> user = std::nullopt, std::optional<std::string> service = std::nullopt);

  const std::string& user() const noexcept { return user_; }
  const std::string& service() const noexcept { return service_; }
  KeyringWrapper& keyring_wrapper() const noexcept { return *keyring_wrapper_; }

  // With private_key true `mnemonic_or_pk` is a sentence (four-letter
  // abbreviations allowed) and the result the PrivateKey; else a public key
  // as "bls1238..." Bech32m text or hex ("0x" allowed) and the result the
  // G1Element. Failures: the codec's value errors, ruvo::AssertionFailure
  // for Bech32m text that does not decode, the decoders' errors,
  // KeychainFingerprintExists, the label errors, KeychainException when all
  // MAX_KEYS slots are in use, and the keyring's own failures. Nothing is
  // written on failure.
  AddedKey add_key(std::string_view mnemonic_or_pk, std::optional<std::string> label = std::nullopt,
                   bool private_key = true);
  qvrx_rs::PrivateKey add_private_key(std::string_view mnemonic, std::optional<std::string> label = std::nullopt);
  qvrx_rs::G1Element add_public_key(std::string_view public_key, std::optional<std::string> label = std::nullopt);

  // KeychainFingerprintNotFound when no slot holds the fingerprint.
  void set_label(std::uint32_t fingerprint, const std::string& label);
  // KeychainFingerprintNotFound when the fingerprint has no label.
  void delete_label(std::uint32_t fingerprint);

  std::optional<PrivateKeyWithEntropy> get_first_private_key();
  std::optional<PrivateKeyWithEntropy> get_private_key_by_fingerprint(std::uint32_t fingerprint);
  std::vector<PrivateKeyWithEntropy> get_all_private_keys();
  // KeychainFingerprintNotFound when no slot holds the fingerprint.
  KeyData get_key(std::uint32_t fingerprint, bool include_secrets = false);
  std::vector<KeyData> get_keys(bool include_secrets = false);
  std::vector<qvrx_rs::G1Element> get_all_public_keys();
  // The public key of the first private key (public-only keys never).
  std::optional<qvrx_rs::G1Element> get_first_public_key();

  // Removes every slot holding the fingerprint and its label; the count.
  int delete_key_by_fingerprint(std::uint32_t fingerprint);
  // ruvo::ValueError "<n> keys could not be found for deletion" when some of
  // the (distinct) keys were not stored; the others stay deleted.
  void delete_keys(const std::vector<PrivateKeyWithEntropy>& keys_to_delete);
  void delete_all_keys();

  // ---- Master passphrase (the shared wrapper's) -------------------------
  static bool is_keyring_locked();
  static bool passphrase_is_optional();
  static int minimum_passphrase_length();
  static bool passphrase_meets_requirements(const std::optional<std::string>& passphrase);
  static bool has_master_passphrase();
  static bool master_passphrase_is_valid(std::string_view passphrase, bool force_reload = false);
  static bool has_cached_passphrase();
  static std::optional<std::string> get_cached_master_passphrase();
  static void set_cached_master_passphrase(const std::optional<std::string>& passphrase);
  static void set_master_passphrase(const std::optional<std::string>& current_passphrase,
                                    const std::string& new_passphrase,
                                    const std::optional<std::string>& passphrase_hint = std::nullopt,
                                    bool save_passphrase = false);
  static void remove_master_passphrase(const std::optional<std::string>& current_passphrase);
  static std::optional<std::string> get_master_passphrase_hint();
  static void set_master_passphrase_hint(const std::string& current_passphrase,
                                         const std::optional<std::string>& passphrase_hint);

 private:
  FileKeyring& keyring() const { return keyring_wrapper_->get_keyring(); }
  KeyData get_key_data(int index, bool include_secrets = true);
  int get_free_private_key_index();
  // Calls `consumer(KeyData)` for each occupied slot in order, reading each
  // slot only when the previous consumer call returned true.
  template <class Consumer>
  void iterate_through_key_datas(bool include_secrets, bool skip_public_only, Consumer&& consumer);

  std::string user_;
  std::string service_;
  std::shared_ptr<KeyringWrapper> keyring_wrapper_;
};

}  // namespace ruvo::util
