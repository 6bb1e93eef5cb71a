#pragma once
// The encrypted keyring file "keyring.yaml" and its store.
//
// File format (one YAML mapping, keys in this order):
//   data:            Base64 of ChaCha20-Poly1305(CHECKBYTES_VALUE || inner YAML), or null
//   nonce:           24 lower-case hex digits (12 bytes)
//   passphrase_hint: text or null (not encrypted)
//   salt:            32 lower-case hex digits (16 bytes)
//   version:         1
// The cipher key is PBKDF2-HMAC-SHA256(passphrase, salt, HASH_ITERS, 32 bytes).
// The inner document holds `keys` (service -> user -> hex secret), `labels`
// (fingerprint -> label) and `metadata` (service -> user -> mapping).
//
// FileKeyring keeps the decrypted content in memory and in step with the file
// while other processes and threads use it: every key and label operation
// runs in a locked scope that holds the inter-process lock file beside the
// keyring (`keyring.yaml.lock`) and first reloads the file when it changed
// (any change of modification time, size or inode). A folder watcher thread
// flags outside changes between operations.
//
// Nothing here logs, and no secret (passphrase, key, secret bytes) is ever put
// into an error text.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "base/bytes.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/file_stamp.hpp"
#include "ruvo/util/folder_watcher.hpp"

namespace ruvo::util {

inline constexpr std::size_t SALT_BYTES = 16;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr int HASH_ITERS = 100000;
inline constexpr std::size_t CHECKBYTES_SIZE = 16;
// Put in front of every plaintext; a file opens only with the same value.
extern const std::array<std::uint8_t, CHECKBYTES_SIZE> CHECKBYTES_VALUE;
inline constexpr std::size_t MAX_LABEL_LENGTH = 65;
inline constexpr std::int64_t MAX_SUPPORTED_VERSION = 1;
// Lock file of the locked scope.
inline constexpr double KEYRING_LOCK_TIMEOUT_SECONDS = 30.0;
inline constexpr double KEYRING_LOCK_POLL_SECONDS = 0.2;

// "Keyring format is unrecognized. Found version <v>, expected a value <= 1.
// Please update to a newer version".
class FileKeyringVersionError : public RuvoError {
 public:
  explicit FileKeyringVersionError(std::int64_t actual_version);
  std::int64_t actual_version() const noexcept { return actual_version_; }

 private:
  std::int64_t actual_version_;
};

// The cipher refused the data: wrong passphrase, salt or nonce, or altered
// bytes (the authentication tag did not verify).
class KeyringAuthenticationError : public RuvoError {
 public:
  KeyringAuthenticationError() : RuvoError("decryption failure (authentication tag mismatch)") {}
};

// A 32-byte cipher key. Wiped on destruction.
class SymmetricKey {
 public:
  SymmetricKey() = default;
  SymmetricKey(const SymmetricKey&) = default;
  SymmetricKey& operator=(const SymmetricKey&) = default;
  ~SymmetricKey();
  std::array<std::uint8_t, 32>& bytes() { return bytes_; }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// ---- Free operations ----------------------------------------------------

// `keys_root_path` / "keyring.yaml".
std::filesystem::path keyring_path_from_root(const std::filesystem::path& keys_root_path);

// Fresh bytes from the operating system's secure random source (OpenSSL).
ruvo::Bytes generate_salt();
ruvo::Bytes generate_nonce();

// PBKDF2-HMAC-SHA256 of the passphrase's UTF-8 bytes, HASH_ITERS rounds.
SymmetricKey symmetric_key_from_passphrase(std::string_view passphrase, ruvo::ByteView salt);

// ChaCha20-Poly1305 of CHECKBYTES_VALUE || input_data, no associated data;
// the 16-byte tag at the end. A nonce of another length than 12 bytes:
// ruvo::ValueError.
ruvo::Bytes encrypt_data(ruvo::ByteView input_data, const SymmetricKey& key, ruvo::ByteView nonce);

// The inverse: KeyringAuthenticationError when the tag does not verify,
// ruvo::ValueError "decryption failure (checkbytes)" when the plaintext does
// not begin with CHECKBYTES_VALUE; else the plaintext after it.
ruvo::Bytes decrypt_data(ruvo::ByteView input_data, const SymmetricKey& key, ruvo::ByteView nonce);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). Decoding
// is strict: ruvo::ValueError for anything else.
std::string base64_encode(ruvo::ByteView bytes);
ruvo::Bytes base64_decode(std::string_view text);

// ---- Records ------------------------------------------------------------

// One stored secret. Immutable. `metadata` is a YAML mapping carried through
// reads and writes unchanged; this system never sets it.
class Key {
 public:
  explicit Key(ruvo::Bytes secret, std::optional<YAML::Node> metadata = std::nullopt);

  // The secret from plain hex digits (no "0x"); ruvo::ValueError otherwise.
  static Key parse(std::string_view data, std::optional<YAML::Node> metadata = std::nullopt);

  // Lower-case hex of the secret (the metadata is stored apart).
  std::string to_data() const;

  const ruvo::Bytes& secret() const noexcept { return secret_; }
  const std::optional<YAML::Node>& metadata() const noexcept { return metadata_; }

  bool operator==(const Key& other) const;

 private:
  ruvo::Bytes secret_;
  std::optional<YAML::Node> metadata_;
};

using Users = std::map<std::string, Key>;
using Services = std::map<std::string, Users>;
using Labels = std::map<std::int64_t, std::string>;

// The decrypted inner document.
struct DecryptedKeyringData {
  Services services;
  Labels labels;

  // From the inner mapping: type or conversion errors for values of the
  // wrong kind; metadata of users without a key is dropped.
  static DecryptedKeyringData from_dict(const YAML::Node& data_dict);
  // The inner mapping with `keys`, `labels` and `metadata`.
  YAML::Node to_dict() const;

  bool operator==(const DecryptedKeyringData&) const = default;
};

DecryptedKeyringData default_file_keyring_data();

// The outer document. A default-constructed content is empty and has a
// fresh salt and nonce.
class FileKeyringContent {
 public:
  FileKeyringContent();

  std::int64_t version = 1;
  ruvo::Bytes salt;
  ruvo::Bytes nonce;
  std::optional<std::string> data;
  std::optional<std::string> passphrase_hint;

  // Builds a content from a mapping of named fields (as read from the file):
  // missing fields take their defaults, `salt` and `nonce` are read as hex
  // text ("0x" allowed; ConversionError otherwise); an unknown name:
  // ruvo::TypeError. No version check.
  static FileKeyringContent from_fields(const YAML::Node& fields);

  // Reads the file. Missing file: std::filesystem::filesystem_error with
  // no_such_file_or_directory; an empty document or one that is not a
  // mapping: ruvo::TypeError; no `version`: ruvo::KeyError; a version above
  // MAX_SUPPORTED_VERSION: FileKeyringVersionError.
  static FileKeyringContent create_from_path(const std::filesystem::path& path);

  // Writes to_dict as YAML through write_private_file_atomically: folders
  // made with mode 0700 where missing, a temporary file with a unique name
  // and mode 0600 in the same folder, flushed to disk, then renamed over
  // `path` (a refused rename fails and keeps the old file). Text that YAML
  // cannot carry unchanged fails with ruvo::ValueError before any file is
  // touched. Failures propagate; the temporary file is removed after a
  // failure.
  void write_to_path(const std::filesystem::path& path) const;

  // The decrypted inner mapping; an empty mapping, without looking at the
  // passphrase, when the content is empty. Errors of base64_decode,
  // decrypt_data and the YAML reader propagate; the content is not changed.
  YAML::Node get_decrypted_data_dict(std::string_view passphrase) const;

  // New nonce always, new salt when asked, then `data` = the encryption of
  // the record's inner YAML. On failure the content is left with its new
  // nonce/salt (callers re-read the file).
  void update_encrypted_data_dict(std::string_view passphrase, const DecryptedKeyringData& decrypted_dict,
                                  bool update_salt);

  bool empty() const { return !data || data->empty(); }

  // The YAML text of the outer document.
  std::string to_yaml() const;

  bool operator==(const FileKeyringContent&) const = default;
};

// ---- The store ------------------------------------------------------------

// Where the store gets its passphrase; the keyring wrapper is the one in the
// product, tests give a fixed one. Called on the thread of the operation that
// needs it, inside the locked scope.
class KeyringPassphraseSource {
 public:
  virtual ~KeyringPassphraseSource() = default;
  // The cached master passphrase (validated or not) when one that is not
  // empty is cached; used to encrypt a keyring that holds no data yet.
  virtual std::optional<std::string> cached_passphrase() = 0;
  // The current passphrase: cached and confirmed, or asked for; throws
  // (KeychainMaxUnlockAttempts, ...) when none can be had.
  virtual std::string obtain_current_passphrase() = 0;
};

// The store. Made only by `create`; not copyable. Every operation may be
// called from any thread; the locked operations exclude each other across
// threads and processes through the lock file. The operations outside the
// locked scope (has_content, check_passphrase, the hint operations,
// load_keyring and write_keyring called directly, cached_keys/labels) must
// not race with a locked operation of another thread.
class FileKeyring final : private FolderWatcher::Handler {
 public:
  // The locked scope (`lock_and_reload_if_required`): holds the lock file
  // and reloads the file first when it changed. Re-entrant on one thread: a
  // scope opened inside another of the same store on the same thread only
  // joins it. Must end on the thread that opened it.
  class LockedScope {
   public:
    LockedScope(LockedScope&& other) noexcept;
    LockedScope(const LockedScope&) = delete;
    LockedScope& operator=(const LockedScope&) = delete;
    LockedScope& operator=(LockedScope&&) = delete;
    ~LockedScope();

   private:
    friend class FileKeyring;
    LockedScope(FileKeyring& keyring, bool reload);
    FileKeyring* keyring_;
    std::unique_ptr<class Lockfile> lock_;
  };

  // Opens `keys_root_path`/keyring.yaml, writing an empty keyring (under the
  // lock file) when there is none, and starts the folder watcher. The
  // passphrase source must outlive the store. Read errors other than a
  // missing file propagate.
  static std::unique_ptr<FileKeyring> create(const std::filesystem::path& keys_root_path,
                                             KeyringPassphraseSource& passphrase_source);

  ~FileKeyring() override;
  FileKeyring(const FileKeyring&) = delete;
  FileKeyring& operator=(const FileKeyring&) = delete;

  const std::filesystem::path& keyring_path() const noexcept { return keyring_path_; }
  std::size_t hash() const;

  [[nodiscard]] LockedScope lock_and_reload_if_required();
  // The lock file alone, for callers that re-read the file themselves
  // (a change of passphrase loads it with the current passphrase).
  [[nodiscard]] LockedScope lock_without_reload();

  void setup_keyring_file_watcher();
  void cleanup_keyring_file_watcher();
  // Flags a reload when the file's stamp differs from the one last loaded
  // (or none was loaded). A missing file is ignored.
  void check_if_keyring_file_modified();

  bool has_content() const { return !cached_file_content_.empty(); }
  // The live maps of the decrypted cache (not copies).
  Services& cached_keys() { return cached_data_dict_.services; }
  Labels& cached_labels() { return cached_data_dict_.labels; }
  const FileKeyringContent& cached_file_content() const { return cached_file_content_; }

  // Locked key operations. A change whose write fails is undone in the
  // cache as well, so the store holds what the file holds. set_key refuses
  // (ruvo::ValueError) a service or user name that YAML cannot carry
  // unchanged (invalid UTF-8, non-characters).
  std::optional<Key> get_key(const std::string& service, const std::string& user);
  void set_key(const std::string& service, const std::string& user, const Key& key);
  void delete_key(const std::string& service, const std::string& user);

  // Locked label operations. set_label checks the label first
  // (KeychainLabelInvalid, also for invalid UTF-8 and non-characters), then
  // refuses a label that any fingerprint has
  // (KeychainLabelExists). delete_label: KeychainFingerprintNotFound when
  // the fingerprint has no label.
  std::optional<std::string> get_label(std::int64_t fingerprint);
  void set_label(std::int64_t fingerprint, const std::string& label);
  void delete_label(std::int64_t fingerprint);

  // Whether the passphrase opens the cached content (re-read first with
  // force_reload; a failed re-read throws). Empty content opens with any.
  // The key derivation takes tens of milliseconds and the lock check of
  // every key operation asks this, so the passphrase that last opened (or
  // wrote) the content is remembered in memory for as long as the content
  // (salt, nonce, data) stays the same: asking again with it answers
  // without decrypting. Any change of the content forgets it.
  bool check_passphrase(std::string_view passphrase, bool force_reload = false);
  // Re-reads the outer content (hint, data) without decrypting it.
  void reread_file_content();

  // Re-reads the file and, when it holds data, decrypts it with the
  // passphrase (or the source's current passphrase). The reload flag is
  // cleared only after success; a failure leaves the flag set, so the next
  // locked scope tries again and never writes over the file from an older
  // cache.
  void load_keyring(const std::optional<std::string>& passphrase = std::nullopt);

  // Encrypts the cache (new nonce; new salt with fresh_salt) with the
  // passphrase chosen as the keyring's rules say, and replaces the file. A
  // failure is re-thrown after the outer content has been re-read and a
  // reload flagged; the staged hint stays staged.
  void write_keyring(bool fresh_salt = false);
  // As write_keyring, with a passphrase given by the caller.
  void write_keyring_with(std::string_view passphrase, bool fresh_salt);

  std::optional<std::string> get_passphrase_hint() const;
  // Staged for the next write (nullopt clears the stored hint then).
  void set_passphrase_hint(const std::optional<std::string>& passphrase_hint);
  // The staged hint state, to restore it after a failed change.
  std::optional<std::optional<std::string>> staged_passphrase_hint() const { return staged_hint_; }
  void restore_staged_passphrase_hint(const std::optional<std::optional<std::string>>& staged) {
    staged_hint_ = staged;
  }

  // Whether this thread is inside a locked scope of this store.
  bool holds_lock() const noexcept;
  // Whether a reload is due (flagged by the watcher or a check).
  bool needs_load_keyring();

 private:
  FileKeyring(std::filesystem::path keyring_path, FileKeyringContent content,
              KeyringPassphraseSource& passphrase_source);

  // The passphrase that opened `cached_file_content_` as it was then; the
  // copy is wiped when it is replaced or dropped.
  class OpenedContent {
   public:
    OpenedContent(std::string_view passphrase, const FileKeyringContent& content);
    ~OpenedContent();
    OpenedContent(const OpenedContent&) = delete;
    OpenedContent& operator=(const OpenedContent&) = delete;
    // Whether `passphrase` is the one that opened `content` (unchanged since).
    bool opens(std::string_view passphrase, const FileKeyringContent& content) const;

   private:
    std::string passphrase_;
    ruvo::Bytes salt_;
    ruvo::Bytes nonce_;
    std::optional<std::string> data_;
  };

  void on_modified() override;
  void remember_opened(std::string_view passphrase);
  void write_with_passphrase(const std::string& passphrase, bool fresh_salt);
  // write_keyring; on failure the cache is put back to `before` (its state
  // ahead of the change being written) and the failure re-thrown.
  void write_or_restore(DecryptedKeyringData before);

  const std::filesystem::path keyring_path_;
  FileKeyringContent cached_file_content_;
  KeyringPassphraseSource& passphrase_source_;
  std::unique_ptr<FolderWatcher> keyring_observer_;
  std::recursive_mutex load_keyring_lock_;
  // Guarded by load_keyring_lock_.
  bool needs_load_keyring_ = false;
  std::optional<FileStamp> loaded_stamp_;
  DecryptedKeyringData cached_data_dict_;
  std::optional<OpenedContent> opened_;
  // "passphrase_hint" staged for the next write (the only staged property).
  std::optional<std::optional<std::string>> staged_hint_;
  // The thread inside the locked scope and its nesting depth.
  std::atomic<std::thread::id> lock_owner_{};
  int lock_depth_ = 0;
};

}  // namespace ruvo::util
