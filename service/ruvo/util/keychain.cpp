/*
 * Stores BLS keys in numbered keyring slots and finds them again by trying each slot name in turn.
 * Reads go through get_key_data, which rebuilds a checked record from a slot's bytes; the lookups
 * and listings are consumers handed to iterate_through_key_datas, which decide by their return
 * value whether the walk goes on. Adding and deleting take the keyring's lock scope first and call
 * the reading methods inside it, so the slots they saw are the slots they change. The master
 * passphrase operations keep no state here and forward to the shared wrapper.
 */
#include "ruvo/util/keychain.hpp"

#include <set>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/util/bech32m.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::util {

namespace {

std::int64_t as_label_key(std::uint32_t fingerprint) { return static_cast<std::int64_t>(fingerprint); }

ruvo::Bytes bytes_of(const std::array<std::uint8_t, qvrx_rs::G1Element::SIZE>& bytes) {
  return ruvo::Bytes(bytes.begin(), bytes.end());
}

}  // namespace

std::string default_keychain_user() { return std::string(DEFAULT_USER); }
std::string default_keychain_service() { return std::string(DEFAULT_SERVICE); }

std::string get_private_key_user(std::string_view user, int index) {
  return "wallet-" + std::string(user) + "-" + std::to_string(index);
}

void set_keys_root_path(const std::filesystem::path& keys_root_path) {
  KeyringWrapper::set_keys_root_path(keys_root_path);
}

PassphraseRequirements passphrase_requirements() { return PassphraseRequirements{true, MIN_PASSPHRASE_LEN}; }

// Only an absent name takes the default; an empty string that was given is kept as it is.
Keychain::Keychain(std::optional<std::string> user, std::optional<std::string> service)
    : user_(user ? std::move(*user) : default_keychain_user()),
      service_(service ? std::move(*service) : default_keychain_service()),
      keyring_wrapper_(KeyringWrapper::get_shared_instance()) {
  if (!keyring_wrapper_) throw KeychainNotSet("KeyringWrapper not set");
}

// The stored public key alone fixes the fingerprint, and the fingerprint then finds the label. A
// missing entry and an entry with an empty secret both count as a free slot and throw
// KeychainUserNotFound, which the slot loops rely on to tell free slots from other failures.
KeyData Keychain::get_key_data(int index, bool include_secrets) {
  const std::string user = get_private_key_user(user_, index);
  const std::optional<Key> entry = keyring().get_key(service_, user);
  if (!entry || entry->secret().empty()) throw KeychainUserNotFound(service_, user);
  const ruvo::Bytes& secret = entry->secret();
  // Keeps the view inside a secret that is shorter than a public key.
  const std::size_t public_size = std::min(secret.size(), qvrx_rs::G1Element::SIZE);
  const qvrx_rs::G1Element public_key =
      qvrx_rs::G1Element::from_bytes(ruvo::ByteView(secret.data(), public_size));
  const std::uint32_t fingerprint = public_key.get_fingerprint();
  std::optional<ruvo::Bytes> entropy;
  if (secret.size() > qvrx_rs::G1Element::SIZE) {
    // 80 is the 48-byte public key plus the longest entropy, 32 bytes. A 12-word key has a 64-byte
    // secret, so its entropy is bytes 48 to 63.
    const std::size_t end = std::min<std::size_t>(secret.size(), 80);
    entropy = ruvo::Bytes(secret.begin() + qvrx_rs::G1Element::SIZE, secret.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::optional<std::string> label = keyring().get_label(as_label_key(fingerprint));
  std::optional<KeyDataSecrets> secrets;
  // Without include_secrets the costly derivation is skipped, and the record of a private key then
  // looks the same as that of a public-only key.
  if (include_secrets && entropy) secrets = KeyDataSecrets::from_entropy(*entropy);
  // With secrets present, the constructor also compares the derived key with the stored public
  // key, so a slot whose two halves do not belong together throws KeychainKeyDataMismatch.
  return KeyData(qvrx_rs::uint32(fingerprint), public_key, std::move(label), std::move(secrets));
}

// Gives the lowest free slot, so gaps left by deletions are filled first: with 0, 1 and 3 in use
// the result is 2. The index stays free only while the caller holds the lock scope, as add_key
// does.
int Keychain::get_free_private_key_index() {
  for (int index = 0; index < MAX_KEYS; ++index) {
    try {
      (void)get_key_data(index);
    } catch (const KeychainUserNotFound&) {
      return index;
    }
  }
  // Slots past the last one would be invisible to every listing.
  throw KeychainException("all " + std::to_string(MAX_KEYS) + " key slots are in use");
}

// The consumer gets a reference to a record that lives for one pass of the loop, so it must copy
// what it wants to keep. Use skip_public_only only together with include_secrets: without secrets
// no record has any, and every slot would be skipped.
template <class Consumer>
void Keychain::iterate_through_key_datas(bool include_secrets, bool skip_public_only, Consumer&& consumer) {
  // One locked scope for the whole walk: each slot's read joins it instead
  // of taking the lock file again (a hundred times per listing), and the
  // listing is one state of the file.
  auto scope = keyring().lock_and_reload_if_required();
  for (int index = 0; index < MAX_KEYS; ++index) {
    // Declared outside the try so that the consumer runs outside it too; a KeychainUserNotFound
    // thrown by a consumer is not mistaken for a free slot.
    std::optional<KeyData> record;
    try {
      record.emplace(get_key_data(index, include_secrets));
    } catch (const KeychainUserNotFound&) {
      // Free slots can lie between used ones, so the walk goes on to the last index.
      continue;
    }
    if (skip_public_only && !record->secrets()) continue;
    if (!consumer(*record)) return;
  }
}

// Decodes the input into a slot record, refuses a fingerprint that is already stored, then writes
// the label and the slot. Decoding and the duplicate check come before the first write, so their
// failures leave the keyring as it was.
AddedKey Keychain::add_key(std::string_view mnemonic_or_pk, std::optional<std::string> label, bool private_key) {
  // One locked scope from the free-slot search to the slot write.
  auto scope = keyring().lock_and_reload_if_required();
  AddedKey result;
  Key slot_record{ruvo::Bytes{}};
  std::uint32_t fingerprint = 0;
  int index = 0;
  if (private_key) {
    // The sentence is decoded before the slot search, so an invalid one is reported even when all
    // slots are in use. The public key branch searches first and reports the full store instead.
    const ruvo::Bytes seed = mnemonic_to_seed(mnemonic_or_pk);
    const ruvo::Bytes entropy = bytes_from_mnemonic(mnemonic_or_pk);
    index = get_free_private_key_index();
    const qvrx_rs::PrivateKey key = qvrx_rs::AugSchemeMPL::key_gen(seed);
    const qvrx_rs::G1Element public_key = key.get_g1();
    // Public key first, entropy after it: the layout get_key_data splits at byte 48. The words
    // themselves are not stored, so abbreviations typed here are not kept.
    ruvo::Bytes secret = bytes_of(public_key.to_bytes());
    secret.insert(secret.end(), entropy.begin(), entropy.end());
    slot_record = Key(std::move(secret));
    fingerprint = public_key.get_fingerprint();
    result = key;
  } else {
    index = get_free_private_key_index();
    ruvo::Bytes key_bytes;
    if (mnemonic_or_pk.starts_with("bls1238")) {
      const auto decoded = bech32_decode(mnemonic_or_pk, 94);
      if (!decoded) throw ruvo::AssertionFailure();
      // Regroups 5-bit symbols into bytes. A 48-byte key is 384 bits and needs 77 symbols (385
      // bits); with padding off, the spare bit does not become an extra byte.
      key_bytes = convertbits(decoded->data, 5, 8, false);
    } else {
      key_bytes = hexstr_to_bytes(mnemonic_or_pk);
    }
    // Must come before the next line, which moves key_bytes away. The slot gets no entropy, and
    // that is what marks it as public-only when read.
    const qvrx_rs::G1Element public_key = qvrx_rs::G1Element::from_bytes(key_bytes);
    slot_record = Key(std::move(key_bytes));
    fingerprint = public_key.get_fingerprint();
    result = public_key;
  }

  // The fingerprint comes from the public key, so a stored public-only key also blocks adding its
  // own private key, and the other way round.
  for (const qvrx_rs::G1Element& stored : get_all_public_keys()) {
    if (stored.get_fingerprint() == fingerprint) throw KeychainFingerprintExists(fingerprint);
  }
  // The label goes first, so a label that is refused stops the operation before a slot is written.
  if (label) keyring().set_label(as_label_key(fingerprint), *label);
  try {
    keyring().set_key(service_, get_private_key_user(user_, index), slot_record);
  } catch (const std::exception&) {
    if (label) {
      try {
        keyring().delete_label(as_label_key(fingerprint));
      } catch (const std::exception&) {
        // The slot write's failure is the one to report; the label stays.
      }
    }
    // Rethrows the slot write's exception; the inner handler has ended by now, so its own
    // exception is not the current one.
    throw;
  }
  return result;
}

qvrx_rs::PrivateKey Keychain::add_private_key(std::string_view mnemonic, std::optional<std::string> label) {
  // The true passed here makes add_key store a PrivateKey in the variant, so this std::get finds
  // the type it asks for.
  return std::get<qvrx_rs::PrivateKey>(add_key(mnemonic, std::move(label), true));
}

qvrx_rs::G1Element Keychain::add_public_key(std::string_view public_key, std::optional<std::string> label) {
  return std::get<qvrx_rs::G1Element>(add_key(public_key, std::move(label), false));
}

// get_key is called only for its exception: a fingerprint that no slot holds must not get a label.
void Keychain::set_label(std::uint32_t fingerprint, const std::string& label) {
  (void)get_key(fingerprint);
  keyring().set_label(as_label_key(fingerprint), label);
}

void Keychain::delete_label(std::uint32_t fingerprint) { keyring().delete_label(as_label_key(fingerprint)); }

std::optional<PrivateKeyWithEntropy> Keychain::get_first_private_key() {
  std::optional<PrivateKeyWithEntropy> found;
  iterate_through_key_datas(true, true, [&](const KeyData& record) {
    found.emplace(record.private_key(), record.entropy());
    return false;
  });
  return found;
}

std::optional<PrivateKeyWithEntropy> Keychain::get_private_key_by_fingerprint(std::uint32_t fingerprint) {
  std::optional<PrivateKeyWithEntropy> found;
  // Private keys in the slots before the match are derived as well, so the cost grows with the
  // position. A fingerprint stored only as a public key gives an empty result, not an exception.
  iterate_through_key_datas(true, true, [&](const KeyData& record) {
    if (record.fingerprint().value() != fingerprint) return true;
    found.emplace(record.private_key(), record.entropy());
    return false;
  });
  return found;
}

std::vector<PrivateKeyWithEntropy> Keychain::get_all_private_keys() {
  std::vector<PrivateKeyWithEntropy> out;
  iterate_through_key_datas(true, true, [&](const KeyData& record) {
    out.emplace_back(record.private_key(), record.entropy());
    return true;
  });
  return out;
}

KeyData Keychain::get_key(std::uint32_t fingerprint, bool include_secrets) {
  std::optional<KeyData> found;
  iterate_through_key_datas(include_secrets, false, [&](const KeyData& record) {
    // Public-only records take part here, unlike in the private key lookups.
    if (record.public_key().get_fingerprint() != fingerprint) return true;
    found.emplace(record);
    return false;
  });
  if (!found) throw KeychainFingerprintNotFound(fingerprint);
  return std::move(*found);
}

std::vector<KeyData> Keychain::get_keys(bool include_secrets) {
  std::vector<KeyData> out;
  iterate_through_key_datas(include_secrets, false, [&](const KeyData& record) {
    out.push_back(record);
    return true;
  });
  return out;
}

std::vector<qvrx_rs::G1Element> Keychain::get_all_public_keys() {
  std::vector<qvrx_rs::G1Element> out;
  // Reads with secrets, so each private slot is derived and checked against its stored public key
  // on the way.
  iterate_through_key_datas(true, false, [&](const KeyData& record) {
    out.push_back(record.public_key());
    return true;
  });
  return out;
}

std::optional<qvrx_rs::G1Element> Keychain::get_first_public_key() {
  const auto first = get_first_private_key();
  if (!first) return std::nullopt;
  return first->first.get_g1();
}

// Has its own loop because deleting needs the slot index, which consumers of
// iterate_through_key_datas do not get. It does not stop at the first match, so further slots with
// the same fingerprint go too; for those the label is already gone and the exception is swallowed.
int Keychain::delete_key_by_fingerprint(std::uint32_t fingerprint) {
  auto scope = keyring().lock_and_reload_if_required();
  int removed = 0;
  for (int index = 0; index < MAX_KEYS; ++index) {
    std::optional<KeyData> record;
    try {
      record.emplace(get_key_data(index, false));
    } catch (const KeychainUserNotFound&) {
      continue;
    }
    if (record->fingerprint().value() != fingerprint) continue;
    try {
      keyring().delete_label(as_label_key(fingerprint));
    } catch (const KeychainException&) {
      // No label to remove.
    }
    // A failed write must not be reported as a deleted key: it propagates.
    keyring().delete_key(service_, get_private_key_user(user_, index));
    ++removed;
  }
  return removed;
}

void Keychain::delete_keys(const std::vector<PrivateKeyWithEntropy>& keys_to_delete) {
  // A key listed twice must count once, or its second deletion would find nothing and be reported
  // as missing. For A, A and B with B not stored, the set has 2 entries and outstanding ends at 1.
  std::set<std::uint32_t> fingerprints;
  for (const auto& [key, entropy] : keys_to_delete) fingerprints.insert(key.get_g1().get_fingerprint());
  std::size_t outstanding = fingerprints.size();
  for (const std::uint32_t fingerprint : fingerprints) {
    if (delete_key_by_fingerprint(fingerprint) > 0) --outstanding;
  }
  if (outstanding > 0) {
    throw ruvo::ValueError(std::to_string(outstanding) + " keys could not be found for deletion");
  }
}

void Keychain::delete_all_keys() {
  auto scope = keyring().lock_and_reload_if_required();
  // Deleting during the walk works because slots are addressed by number and each is read afresh
  // when its turn comes; one already removed as a duplicate is simply skipped as free.
  iterate_through_key_datas(false, false, [&](const KeyData& record) {
    delete_key_by_fingerprint(record.fingerprint().value());
    return true;
  });
}

// ---- Master passphrase ------------------------------------------------------

bool Keychain::is_keyring_locked() {
  // With no master passphrase set there is nothing to unlock. Otherwise the keyring counts as
  // locked until a passphrase is cached that also proves valid, so a stale cached one still means
  // locked.
  if (!has_master_passphrase()) return false;
  const auto cached = get_cached_master_passphrase();
  if (!cached) return true;
  return !master_passphrase_is_valid(*cached);
}

bool Keychain::passphrase_is_optional() { return passphrase_requirements().is_optional; }

int Keychain::minimum_passphrase_length() { return passphrase_requirements().min_length; }

bool Keychain::passphrase_meets_requirements(const std::optional<std::string>& passphrase) {
  // An absent or empty passphrase passes while passphrases are optional; one that is given must
  // reach the minimum length.
  if ((!passphrase || passphrase->empty()) && passphrase_is_optional()) return true;
  if (!passphrase) return false;
  // Characters, not bytes: count the code points of the UTF-8 text.
  std::size_t characters = 0;
  for (const char c : *passphrase) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is C3 A9: C3
    // counts, A9 does not, so eight of them are 16 bytes but 8 characters and pass.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  return characters >= static_cast<std::size_t>(minimum_passphrase_length());
}

bool Keychain::has_master_passphrase() { return KeyringWrapper::get_shared_instance()->has_master_passphrase(); }

bool Keychain::master_passphrase_is_valid(std::string_view passphrase, bool force_reload) {
  return KeyringWrapper::get_shared_instance()->master_passphrase_is_valid(passphrase, force_reload);
}

bool Keychain::has_cached_passphrase() {
  return KeyringWrapper::get_shared_instance()->has_cached_master_passphrase();
}

std::optional<std::string> Keychain::get_cached_master_passphrase() {
  return KeyringWrapper::get_shared_instance()->get_cached_master_passphrase().first;
}

void Keychain::set_cached_master_passphrase(const std::optional<std::string>& passphrase) {
  KeyringWrapper::get_shared_instance()->set_cached_master_passphrase(passphrase);
}

void Keychain::set_master_passphrase(const std::optional<std::string>& current_passphrase,
                                     const std::string& new_passphrase,
                                     const std::optional<std::string>& passphrase_hint, bool save_passphrase) {
  MasterPassphraseOptions options;
  options.passphrase_hint = passphrase_hint;
  options.save_passphrase = save_passphrase;
  KeyringWrapper::get_shared_instance()->set_master_passphrase(current_passphrase, new_passphrase, options);
}

void Keychain::remove_master_passphrase(const std::optional<std::string>& current_passphrase) {
  KeyringWrapper::get_shared_instance()->remove_master_passphrase(current_passphrase);
}

std::optional<std::string> Keychain::get_master_passphrase_hint() {
  return KeyringWrapper::get_shared_instance()->get_master_passphrase_hint();
}

void Keychain::set_master_passphrase_hint(const std::string& current_passphrase,
                                          const std::optional<std::string>& passphrase_hint) {
  // The hint is changed by setting the same passphrase again, so the current passphrase is needed;
  // save_passphrase keeps its default of false.
  set_master_passphrase(current_passphrase, current_passphrase, passphrase_hint);
}

}  // namespace ruvo::util
