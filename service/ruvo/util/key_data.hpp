#pragma once
// The key store's key records: KeyData (fingerprint, public key, optional
// label, optional secrets) and its secret half KeyDataSecrets (mnemonic
// words, entropy, BLS master private key). Part of the keychain module
// (keychain.hpp includes it).
//
// Both are immutable values that check at construction that their parts
// belong together (KeychainKeyDataMismatch naming the part that does not);
// every way of making one, reading its binary or JSON form included, ends in
// that check. Binary form: KeyData = fingerprint (4 bytes, big-endian),
// public key (48), label (optional text), secrets (optional KeyDataSecrets);
// KeyDataSecrets = word list (count, then each word as a text), entropy
// (bytes), private key (32). JSON form: members named like the fields, byte
// strings and keys as "0x" hex.
//
// The records carry secrets: their binary and JSON forms hold the mnemonic
// and the private key, so callers decide where those may go. Any thread may
// use them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "qvrx_rs/sized_ints.hpp"

namespace ruvo::util {

class KeyDataSecrets {
 public:
  // Checks, in order: the words decode (else KeychainKeyDataMismatch
  // "mnemonic", with the codec's failure nested as its cause), they decode to
  // `entropy` ("entropy"), and their seed gives `private_key` ("private_key").
  KeyDataSecrets(std::vector<std::string> mnemonic, ruvo::Bytes entropy, qvrx_rs::PrivateKey private_key);

  // From a sentence split at runs of white space, words kept as written
  // (abbreviations stay abbreviated). Invalid sentences fail with the
  // codec's own ruvo::ValueError.
  static KeyDataSecrets from_mnemonic(std::string_view mnemonic);
  static KeyDataSecrets from_entropy(ruvo::ByteView entropy);
  // 24 words from fresh random entropy.
  static KeyDataSecrets generate();

  const std::vector<std::string>& mnemonic() const noexcept { return mnemonic_; }
  const ruvo::Bytes& entropy() const noexcept { return entropy_; }
  const qvrx_rs::PrivateKey& private_key() const noexcept { return private_key_; }
  // The words joined with single blanks.
  std::string mnemonic_str() const;

  void stream(qvrx_rs::ByteWriter& f) const;
  static KeyDataSecrets parse(qvrx_rs::ByteReader& f);
  nlohmann::ordered_json to_json_dict() const;
  // ParameterMissingError for a missing member; conversion errors for values
  // of the wrong kind; then the construction check.
  static KeyDataSecrets from_json_dict(const nlohmann::json& item);

  friend bool operator==(const KeyDataSecrets&, const KeyDataSecrets&) = default;

 private:
  // Parts that were just derived from one another (no check needed).
  struct Derived {};
  KeyDataSecrets(Derived, std::vector<std::string> mnemonic, ruvo::Bytes entropy, qvrx_rs::PrivateKey private_key);

  std::vector<std::string> mnemonic_;
  ruvo::Bytes entropy_;
  qvrx_rs::PrivateKey private_key_;
};

class KeyData {
 public:
  // Checks, in order: the secrets' private key has `public_key` as its public
  // key (KeychainKeyDataMismatch "public_key"), and `fingerprint` is the
  // public key's fingerprint ("fingerprint"). The label is not checked.
  KeyData(qvrx_rs::uint32 fingerprint, qvrx_rs::G1Element public_key, std::optional<std::string> label,
          std::optional<KeyDataSecrets> secrets);

  static KeyData from_mnemonic(std::string_view mnemonic, std::optional<std::string> label = std::nullopt);
  static KeyData from_entropy(ruvo::ByteView entropy, std::optional<std::string> label = std::nullopt);
  static KeyData generate(std::optional<std::string> label = std::nullopt);

  qvrx_rs::uint32 fingerprint() const noexcept { return fingerprint_; }
  const qvrx_rs::G1Element& public_key() const noexcept { return public_key_; }
  const std::optional<std::string>& label() const noexcept { return label_; }
  const std::optional<KeyDataSecrets>& secrets() const noexcept { return secrets_; }

  // The secret half's parts; KeychainSecretsMissing without secrets.
  const std::vector<std::string>& mnemonic() const;
  std::string mnemonic_str() const;
  const ruvo::Bytes& entropy() const;
  const qvrx_rs::PrivateKey& private_key() const;

  void stream(qvrx_rs::ByteWriter& f) const;
  static KeyData parse(qvrx_rs::ByteReader& f);
  nlohmann::ordered_json to_json_dict() const;
  static KeyData from_json_dict(const nlohmann::json& item);

  // The binary form and a record read from a whole one.
  ruvo::Bytes to_bytes() const;
  static KeyData from_bytes(ruvo::ByteView blob);

  friend bool operator==(const KeyData&, const KeyData&) = default;

 private:
  const KeyDataSecrets& secrets_or_throw() const;

  qvrx_rs::uint32 fingerprint_;
  qvrx_rs::G1Element public_key_;
  std::optional<std::string> label_;
  std::optional<KeyDataSecrets> secrets_;
};

}  // namespace ruvo::util
