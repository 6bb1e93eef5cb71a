// The file keyring store: the decrypted cache kept in step with the file
// under the lock file, the watcher, the key and label operations.

#include "ruvo/util/file_keyring.hpp"

#include <functional>
#include <system_error>

#include <openssl/crypto.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/config_yaml.hpp"
#include "ruvo/util/lock.hpp"

namespace ruvo::util {

namespace {

// Only this error means that there is no keyring yet. Others, such as denied access, must reach
// the caller, or an existing keyring could be taken for a missing one. Comparing with std::errc
// works across platforms' own error numbers.
bool is_missing_file(const std::filesystem::filesystem_error& error) {
  return error.code() == std::errc::no_such_file_or_directory;
}

// Builds the lock object with the shared timeout and polling interval; the callers acquire it
// themselves.
Lockfile make_keyring_lock(const std::filesystem::path& keyring_path) {
  return Lockfile::create(keyring_path, Seconds{KEYRING_LOCK_TIMEOUT_SECONDS}, Seconds{KEYRING_LOCK_POLL_SECONDS});
}

// Decodes UTF-8 into code points; nullopt for invalid input.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // The lead byte gives the length and the first bits, and each following byte adds six more. For
  // C3 A4 the lead leaves 3, then (3 << 6) | 0x24 gives U+00E4.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      length = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is invalid; the check also keeps the inner loop
    // within the text.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t j = 1; j < length; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by length. It rejects overlong forms:
    // C0 80 decodes to 0, which is below 0x80 and so must not take two bytes.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out += cp;
    i += length;
  }
  return out;
}

// The white space that str.strip() removes.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Throws KeychainLabelInvalid for the first rule that the label breaks. The order matters for the
// message: blank labels are reported as empty before the test for outer white space could claim
// them.
void check_label(const std::string& label) {
  const auto code_points = decode_utf8(label);
  if (!code_points) throw KeychainLabelInvalid(label, "label must be valid UTF-8 text");
  // An empty result means that the text survives storage; otherwise it is the reason put into the
  // message.
  if (const std::string defect = yaml_text_defect(label); !defect.empty()) {
    throw KeychainLabelInvalid(label, "label can't be stored unchanged: " + defect);
  }
  const std::u32string& text = *code_points;
  // Narrows [first, last) to the part without outer white space, leaving the text as it is. For "
  // ab" it ends as [1, 3), so first != 0 rejects the label; for two spaces first meets last at 2,
  // which means blank.
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_unicode_space(text[first])) ++first;
  while (last > first && is_unicode_space(text[last - 1])) --last;
  if (first == last) throw KeychainLabelInvalid(label, "label can't be empty or whitespace only");
  if (first != 0 || last != text.size()) {
    throw KeychainLabelInvalid(label, "label can't contain leading or trailing whitespaces");
  }
  if (text.find(U'\n') != std::u32string::npos || text.find(U'\t') != std::u32string::npos) {
    throw KeychainLabelInvalid(label, "label can't contain newline or tab");
  }
  // The limit counts code points, not bytes, so a two-byte letter counts once.
  if (text.size() > MAX_LABEL_LENGTH) {
    throw KeychainLabelInvalid(label, "label exceeds max length: " + std::to_string(text.size()) + "/" +
                                          std::to_string(MAX_LABEL_LENGTH));
  }
}

// Service and user names are stored as YAML text: one that YAML cannot
// carry unchanged would come back as another name.
void check_name(const std::string& name, std::string_view what) {
  if (const std::string defect = yaml_text_defect(name); !defect.empty()) {
    throw ruvo::ValueError("the keyring's " + std::string(what) + " can't be stored unchanged: " + defect);
  }
}

}  // namespace

// ---- Locked scope -----------------------------------------------------------

FileKeyring::LockedScope::LockedScope(FileKeyring& keyring, bool reload) : keyring_(&keyring) {
  if (keyring.holds_lock()) {
    ++keyring.lock_depth_;
    return;
  }
  lock_ = std::make_unique<Lockfile>(make_keyring_lock(keyring.keyring_path_));
  lock_->acquire(lock_->timeout(), lock_->poll_interval());
  // Set only after acquire() succeeds, so a timeout leaves no trace of ownership.
  keyring.lock_owner_.store(std::this_thread::get_id());
  keyring.lock_depth_ = 1;
  if (!reload) return;
  try {
    keyring.check_if_keyring_file_modified();
    // load_keyring() takes this mutex again, so it has to be a recursive one. Holding it over both
    // steps keeps the watcher from changing the flag between the test and the load.
    std::lock_guard guard(keyring.load_keyring_lock_);
    if (keyring.needs_load_keyring_) keyring.load_keyring();
  } catch (...) {
    keyring.lock_depth_ = 0;
    keyring.lock_owner_.store(std::thread::id{});
    lock_->release();
    throw;
  }
}

FileKeyring::LockedScope::LockedScope(LockedScope&& other) noexcept
    : keyring_(other.keyring_), lock_(std::move(other.lock_)) {
  // The moved-from scope must not lower the depth when it is destroyed; the null pointer makes its
  // destructor do nothing.
  other.keyring_ = nullptr;
}

FileKeyring::LockedScope::~LockedScope() {
  if (keyring_ == nullptr) return;
  if (--keyring_->lock_depth_ > 0) return;
  keyring_->lock_depth_ = 0;
  // The owner is cleared before the lock is released. The other way round, another thread could
  // take the lock and register itself, only to have its entry wiped here.
  keyring_->lock_owner_.store(std::thread::id{});
  if (lock_) lock_->release();
}

// True only for the thread that took the lock, so other threads using the same store wait for the
// lock file like other processes. A default thread id matches no running thread and stands for no
// owner.
bool FileKeyring::holds_lock() const noexcept { return lock_owner_.load() == std::this_thread::get_id(); }

FileKeyring::LockedScope FileKeyring::lock_and_reload_if_required() { return LockedScope(*this, true); }

FileKeyring::LockedScope FileKeyring::lock_without_reload() { return LockedScope(*this, false); }

// ---- Making the store -------------------------------------------------------

FileKeyring::FileKeyring(std::filesystem::path keyring_path, FileKeyringContent content,
                         KeyringPassphraseSource& passphrase_source)
    : keyring_path_(std::move(keyring_path)),
      cached_file_content_(std::move(content)),
      passphrase_source_(passphrase_source) {}

// The watcher's handler is this object, so it is stopped before the members it uses are destroyed.
FileKeyring::~FileKeyring() { cleanup_keyring_file_watcher(); }

std::unique_ptr<FileKeyring> FileKeyring::create(const std::filesystem::path& keys_root_path,
                                                 KeyringPassphraseSource& passphrase_source) {
  const std::filesystem::path path = keyring_path_from_root(keys_root_path);
  std::optional<FileKeyringContent> content;
  try {
    // The usual case, an existing file, is read without waiting for the lock.
    content = FileKeyringContent::create_from_path(path);
  } catch (const std::filesystem::filesystem_error& error) {
    if (!is_missing_file(error)) throw;
  }
  if (!content) {
    // Made under the lock, so two first starts cannot both write one and a
    // keyring written meanwhile by another process is never replaced.
    Lockfile lock = make_keyring_lock(path);
    auto scope = lock.scope();
    try {
      // Reads again because another process may have made the file while this one waited for the
      // lock.
      content = FileKeyringContent::create_from_path(path);
    } catch (const std::filesystem::filesystem_error& error) {
      if (!is_missing_file(error)) throw;
      content.emplace();
      content->write_to_path(path);
    }
  }
  std::unique_ptr<FileKeyring> keyring(new FileKeyring(path, std::move(*content), passphrase_source));
  // Started last, when the object is complete and can take calls from the watcher. The data isn't
  // decrypted yet; that waits for the first locked scope that reloads.
  keyring->setup_keyring_file_watcher();
  return keyring;
}

std::size_t FileKeyring::hash() const { return std::hash<std::string>{}(keyring_path_.string()); }

// ---- Watcher and modification check ---------------------------------------

void FileKeyring::setup_keyring_file_watcher() {
  // Calling this again is harmless while the watcher runs; after a failed start it tries the same
  // watcher once more.
  if (keyring_observer_ && keyring_observer_->is_running()) return;
  if (!keyring_observer_) keyring_observer_ = std::make_unique<FolderWatcher>(keyring_path_.parent_path(), static_cast<FolderWatcher::Handler&>(*this));
  try {
    keyring_observer_->start();
  } catch (const std::system_error&) {
    // Without a watcher every locked scope still checks the file itself;
    // only changes between operations go unnoticed until then.
  }
}

void FileKeyring::cleanup_keyring_file_watcher() {
  if (keyring_observer_) keyring_observer_->stop();
}

bool FileKeyring::needs_load_keyring() {
  std::lock_guard guard(load_keyring_lock_);
  return needs_load_keyring_;
}

// Only marks the cache as stale. The reload is left to the next locked scope, because it needs the
// lock file and perhaps a passphrase.
void FileKeyring::on_modified() { check_if_keyring_file_modified(); }

void FileKeyring::check_if_keyring_file_modified() {
  const std::optional<FileStamp> stamp = file_stamp(keyring_path_);
  // With no stamp there is nothing to compare, so the flag and the cache stay as they are.
  if (!stamp) return;
  std::lock_guard guard(load_keyring_lock_);
  // No stamp yet means nothing was loaded, or a write failed, so a load is due whatever the file
  // looks like. The flag is never cleared here, so a pending reload can't be lost.
  if (!loaded_stamp_ || *loaded_stamp_ != *stamp) needs_load_keyring_ = true;
}

// ---- Reload and write -----------------------------------------------------

void FileKeyring::load_keyring(const std::optional<std::string>& passphrase) {
  std::lock_guard guard(load_keyring_lock_);
  // Taken before the read: a change after it shows as a difference later.
  const std::optional<FileStamp> stamp = file_stamp(keyring_path_);
  cached_file_content_ = FileKeyringContent::create_from_path(keyring_path_);
  if (!has_content()) {
    // A file without data holds no keys: keep none, so that no older cache is
    // ever written back over it.
    cached_data_dict_ = default_file_keyring_data();
  } else {
    // A passphrase handed in by the caller is used as it is; the source is asked only without one.
    const std::string current = passphrase ? *passphrase : passphrase_source_.obtain_current_passphrase();
    cached_data_dict_ = DecryptedKeyringData::from_dict(cached_file_content_.get_decrypted_data_dict(current));
    remember_opened(current);
  }
  // Reached only after a successful load. If reading or decrypting throws, the stamp and flag keep
  // their values, so a load that was due is still due.
  loaded_stamp_ = stamp;
  needs_load_keyring_ = false;
}

void FileKeyring::write_keyring(bool fresh_salt) {
  std::string passphrase;
  std::optional<std::string> cached;
  // With no encrypted data there is nothing to check a passphrase against, so one already cached
  // is taken first and the source is asked only if there is none.
  if (!has_content()) cached = passphrase_source_.cached_passphrase();
  passphrase = cached ? *cached : passphrase_source_.obtain_current_passphrase();
  write_with_passphrase(passphrase, fresh_salt);
}

// Encrypts the cached data under the given passphrase without asking the source, which lets a
// caller store the keyring under another one.
void FileKeyring::write_keyring_with(std::string_view passphrase, bool fresh_salt) {
  write_with_passphrase(std::string(passphrase), fresh_salt);
}

void FileKeyring::write_with_passphrase(const std::string& passphrase, bool fresh_salt) {
  try {
    // Works on a copy, so a failure in encrypting or writing leaves no half-updated content in the
    // cache.
    FileKeyringContent next = cached_file_content_;
    // The outer optional says whether a hint is staged, the inner one holds it; a staged nullopt
    // therefore removes the stored hint.
    if (staged_hint_) next.passphrase_hint = *staged_hint_;
    next.update_encrypted_data_dict(passphrase, cached_data_dict_, fresh_salt);
    next.write_to_path(keyring_path_);
    cached_file_content_ = std::move(next);
    // Dropped only after the write, so a hint whose write failed stays staged for the next try.
    staged_hint_.reset();
    remember_opened(passphrase);
  } catch (...) {
    {
      std::lock_guard guard(load_keyring_lock_);
      // The cache now holds a change the file lacks: load the file's truth
      // before the next locked operation.
      needs_load_keyring_ = true;
      loaded_stamp_.reset();
    }
    try {
      cached_file_content_ = FileKeyringContent::create_from_path(keyring_path_);
    } catch (const std::exception&) {
      // The write's own failure is the one to report.
    }
    throw;
  }
  // Without the lock another process may have written since, so the old stamp stays and the next
  // check finds the difference and reloads.
  if (holds_lock()) {
    // Under the lock file nobody else wrote since: the cache is the file.
    std::lock_guard guard(load_keyring_lock_);
    loaded_stamp_ = file_stamp(keyring_path_);
    needs_load_keyring_ = false;
  }
}

// ---- Keys -------------------------------------------------------------------

std::optional<Key> FileKeyring::get_key(const std::string& service, const std::string& user) {
  auto scope = lock_and_reload_if_required();
  const auto service_it = cached_data_dict_.services.find(service);
  if (service_it == cached_data_dict_.services.end()) return std::nullopt;
  const auto user_it = service_it->second.find(user);
  if (user_it == service_it->second.end()) return std::nullopt;
  return user_it->second;
}

// Takes the data as it was before the change, and must be called within the caller's locked scope.
// The restore also covers a failure to obtain the passphrase, which happens before
// write_with_passphrase() and so marks no reload.
void FileKeyring::write_or_restore(DecryptedKeyringData before) {
  try {
    write_keyring();
  } catch (...) {
    // The change did not reach the file, so it must not stay in the cache
    // either: a later write in this scope would otherwise store it after
    // its caller was told that it failed.
    cached_data_dict_ = std::move(before);
    throw;
  }
}

void FileKeyring::set_key(const std::string& service, const std::string& user, const Key& key) {
  // Names are checked before the lock is taken, so a bad one costs no wait and changes nothing.
  check_name(service, "service name");
  check_name(user, "user name");
  auto scope = lock_and_reload_if_required();
  DecryptedKeyringData before = cached_data_dict_;
  // Adds the service if it is new, and replaces a key already stored for this user.
  cached_data_dict_.services[service].insert_or_assign(user, key);
  write_or_restore(std::move(before));
}

// An unknown service or user is no error and causes no write.
void FileKeyring::delete_key(const std::string& service, const std::string& user) {
  auto scope = lock_and_reload_if_required();
  const auto service_it = cached_data_dict_.services.find(service);
  if (service_it == cached_data_dict_.services.end()) return;
  if (service_it->second.find(user) == service_it->second.end()) return;
  // Copying leaves the original map alone, so service_it stays valid for the erase that follows.
  DecryptedKeyringData before = cached_data_dict_;
  service_it->second.erase(user);
  // A service without users is removed, so no empty entry is written to the file.
  if (service_it->second.empty()) cached_data_dict_.services.erase(service_it);
  write_or_restore(std::move(before));
}

// ---- Labels -----------------------------------------------------------------

std::optional<std::string> FileKeyring::get_label(std::int64_t fingerprint) {
  auto scope = lock_and_reload_if_required();
  const auto it = cached_data_dict_.labels.find(fingerprint);
  if (it == cached_data_dict_.labels.end()) return std::nullopt;
  return it->second;
}

void FileKeyring::set_label(std::int64_t fingerprint, const std::string& label) {
  check_label(label);
  auto scope = lock_and_reload_if_required();
  // Labels are unique over all fingerprints. The search doesn't skip the given one, so setting a
  // label that it already has throws too.
  for (const auto& [existing_fingerprint, existing_label] : cached_data_dict_.labels) {
    if (existing_label == label) throw KeychainLabelExists(label, existing_fingerprint);
  }
  DecryptedKeyringData before = cached_data_dict_;
  cached_data_dict_.labels[fingerprint] = label;
  write_or_restore(std::move(before));
}

void FileKeyring::delete_label(std::int64_t fingerprint) {
  auto scope = lock_and_reload_if_required();
  const auto it = cached_data_dict_.labels.find(fingerprint);
  // Unlike delete_key(), a missing entry is reported to the caller.
  if (it == cached_data_dict_.labels.end()) throw KeychainFingerprintNotFound(fingerprint);
  DecryptedKeyringData before = cached_data_dict_;
  cached_data_dict_.labels.erase(fingerprint);
  write_or_restore(std::move(before));
}

// ---- Passphrase and hint ----------------------------------------------------

FileKeyring::OpenedContent::OpenedContent(std::string_view passphrase, const FileKeyringContent& content)
    : passphrase_(passphrase), salt_(content.salt), nonce_(content.nonce), data_(content.data) {}

// OPENSSL_cleanse isn't dropped by the optimiser, as a plain memset on memory about to be freed
// could be.
FileKeyring::OpenedContent::~OpenedContent() { OPENSSL_cleanse(passphrase_.data(), passphrase_.size()); }

// True only if both the passphrase and the encrypted content match what was opened before; a new
// salt, nonce or data makes it miss. The sizes are compared first because CRYPTO_memcmp reads the
// same number of bytes from both sides.
bool FileKeyring::OpenedContent::opens(std::string_view passphrase, const FileKeyringContent& content) const {
  return passphrase.size() == passphrase_.size() &&
         CRYPTO_memcmp(passphrase.data(), passphrase_.data(), passphrase.size()) == 0 && content.salt == salt_ &&
         content.nonce == nonce_ && content.data == data_;
}

void FileKeyring::remember_opened(std::string_view passphrase) {
  // Resetting first wipes the older passphrase, even when there is no content and nothing new is
  // kept.
  opened_.reset();
  if (has_content()) opened_.emplace(passphrase, cached_file_content_);
}

// Tests a passphrase against the cached file content without touching the decrypted data or the
// reload flag. A failed forced read throws to the caller, whereas any standard exception from
// decrypting gives false.
bool FileKeyring::check_passphrase(std::string_view passphrase, bool force_reload) {
  if (force_reload) cached_file_content_ = FileKeyringContent::create_from_path(keyring_path_);
  // Skips the decryption for a passphrase that already opened this very content.
  if (opened_ && opened_->opens(passphrase, cached_file_content_)) return true;
  try {
    (void)cached_file_content_.get_decrypted_data_dict(passphrase);
  } catch (const std::exception&) {
    return false;
  }
  remember_opened(passphrase);
  return true;
}

// Refreshes only the encrypted content. The decrypted data, stamp and flag stay, so a changed file
// is still noticed and loaded by the next locked scope that reloads.
void FileKeyring::reread_file_content() {
  cached_file_content_ = FileKeyringContent::create_from_path(keyring_path_);
}

std::optional<std::string> FileKeyring::get_passphrase_hint() const {
  // A staged text is returned before it has been written to the file.
  if (staged_hint_ && staged_hint_->has_value()) return **staged_hint_;
  return cached_file_content_.passphrase_hint;
}

// Only stages the hint; it reaches the file with the next successful write of the keyring.
void FileKeyring::set_passphrase_hint(const std::optional<std::string>& passphrase_hint) {
  staged_hint_ = passphrase_hint;
}

}  // namespace ruvo::util
