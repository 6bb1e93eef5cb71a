/*
 * Builds, checks and serialises key records: a fingerprint, public key and label, with optional
 * secrets made of words, entropy and a private key. The public constructors of both classes
 * compare the parts with one another and throw KeychainKeyDataMismatch naming the one that
 * disagrees, so binary and JSON input are verified just by constructing the object. Factories
 * derive the parts from a mnemonic or from entropy instead. KeyData delegates secret access and
 * secret serialisation to KeyDataSecrets, and the stream and parse pairs must keep the same field
 * order.
 */
#include "ruvo/util/key_data.hpp"

#include <exception>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/mnemonic.hpp"
#include "ruvo/util/streamable_binary.hpp"
#include "ruvo/util/streamable_errors.hpp"
#include "ruvo/util/streamable_json.hpp"

namespace ruvo::util {

namespace {

// Puts single spaces between words and none at the ends; an empty list gives an empty string.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// Runs of white space count as one separator, and leading or trailing space gives no empty word: "
// a  b " yields "a" and "b".
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The single route from words to key, used by the factories and by the constructor's check alike;
// a change here changes which key a mnemonic stands for.
qvrx_rs::PrivateKey key_from_sentence(std::string_view sentence) {
  return qvrx_rs::AugSchemeMPL::key_gen(mnemonic_to_seed(sentence));
}

qvrx_rs::uint32 fingerprint_of(const qvrx_rs::G1Element& public_key) {
  return qvrx_rs::uint32(public_key.get_fingerprint());
}

// Looks up a required member. When it is absent, the error lists every name from `all` that is
// missing, not just the one asked for. A member that is present but null is returned as it is. The
// reference points into `item`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& item, const char* name, std::string_view record,
                             const std::vector<std::string>& all) {
  if (!item.is_object()) throw InvalidTypeError("dict", json_kind_name(item));
  const auto it = item.find(name);
  if (it == item.end()) {
    std::vector<std::string> missing;
    for (const auto& n : all) {
      if (!item.contains(n)) missing.push_back(n);
    }
    throw ParameterMissingError(record, missing);
  }
  return *it;
}

template <class Native>
Native native_from_json(const nlohmann::json& item, const char* native_name) {
  if (!item.is_string()) throw InvalidTypeError("str", json_kind_name(item));
  try {
    return Native::from_json_text(item.get<std::string>());
  } catch (const std::exception&) {
    // The value may be a secret (a private key): it is not repeated here.
    throw ConversionError("<value>", "str", native_name, std::current_exception());
  }
}

}  // namespace

// ---- KeyDataSecrets -------------------------------------------------------

KeyDataSecrets::KeyDataSecrets(std::vector<std::string> mnemonic, ruvo::Bytes entropy,
                               qvrx_rs::PrivateKey private_key)
    : mnemonic_(std::move(mnemonic)), entropy_(std::move(entropy)), private_key_(private_key) {
  // The parameters were moved from above, so the checks read the members. They run from words to
  // entropy to key, and the first mismatch is the one reported.
  const std::string sentence = join_words(mnemonic_);
  ruvo::Bytes decoded;
  try {
    decoded = bytes_from_mnemonic(sentence);
  } catch (const std::exception&) {
    // Words that can't be decoded count as a mnemonic mismatch, with the decoder's own exception
    // nested inside.
    std::throw_with_nested(KeychainKeyDataMismatch("mnemonic"));
  }
  if (decoded != entropy_) throw KeychainKeyDataMismatch("entropy");
  if (!(key_from_sentence(sentence) == private_key_)) throw KeychainKeyDataMismatch("private_key");
}

// Invalid words fail in bytes_from_mnemonic, so that error reaches the caller directly and not as
// a mismatch.
KeyDataSecrets KeyDataSecrets::from_mnemonic(std::string_view mnemonic) {
  ruvo::Bytes entropy = bytes_from_mnemonic(mnemonic);
  qvrx_rs::PrivateKey private_key = key_from_sentence(mnemonic);
  // The key above was derived from the text as given, whereas the constructor derives its own from
  // the words joined by single spaces; the two must agree.
  return KeyDataSecrets(split_white_space(mnemonic), std::move(entropy), private_key);
}

// The Derived tag selects the constructor without checks. Callers must pass parts that already
// belong together, as from_entropy does by deriving them from one source.
KeyDataSecrets::KeyDataSecrets(Derived, std::vector<std::string> mnemonic, ruvo::Bytes entropy,
                               qvrx_rs::PrivateKey private_key)
    : mnemonic_(std::move(mnemonic)), entropy_(std::move(entropy)), private_key_(private_key) {}

KeyDataSecrets KeyDataSecrets::from_entropy(ruvo::ByteView entropy) {
  // Every keyring read with secrets comes here: the words and the key are
  // made from the entropy once (the seed derivation is the costly step), so
  // the construction check, which would derive them all again, has nothing
  // to find.
  const std::string sentence = bytes_to_mnemonic(entropy);
  const qvrx_rs::PrivateKey private_key = key_from_sentence(sentence);
  return KeyDataSecrets(Derived{}, split_white_space(sentence), ruvo::Bytes(entropy.begin(), entropy.end()),
                        private_key);
}

KeyDataSecrets KeyDataSecrets::generate() { return from_mnemonic(generate_mnemonic()); }

std::string KeyDataSecrets::mnemonic_str() const { return join_words(mnemonic_); }

// The private key has a fixed size and is written without a length; parse relies on that and on
// this order.
void KeyDataSecrets::stream(qvrx_rs::ByteWriter& f) const {
  // The qualified name is needed because plain `stream` would find this member function instead of
  // the free one.
  ruvo::util::stream(mnemonic_, f);
  stream_bytes(entropy_, f);
  const auto key = private_key_.to_bytes();
  f.write(key);
}

// Uses the checking constructor, so altered bytes whose parts no longer match throw instead of
// giving an inconsistent object.
KeyDataSecrets KeyDataSecrets::parse(qvrx_rs::ByteReader& f) {
  auto mnemonic = ruvo::util::parse<std::vector<std::string>>(f);
  auto entropy = parse_bytes(f);
  auto private_key = qvrx_rs::PrivateKey::from_bytes(f.read_exact(qvrx_rs::PrivateKey::SIZE));
  return KeyDataSecrets(std::move(mnemonic), std::move(entropy), private_key);
}

// The result holds the words, entropy and private key as readable text, so it needs the same care
// as the object itself.
nlohmann::ordered_json KeyDataSecrets::to_json_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mnemonic"] = mnemonic_;
  out["entropy"] = bytes_to_prefixed_hex(entropy_);
  out["private_key"] = private_key_.to_json_text();
  return out;
}

KeyDataSecrets KeyDataSecrets::from_json_dict(const nlohmann::json& item) {
  static const std::vector<std::string> kNames = {"mnemonic", "entropy", "private_key"};
  // Words and entropy are secrets: read here so that no error text repeats them.
  const nlohmann::json& words = member(item, "mnemonic", "KeyDataSecrets", kNames);
  if (!words.is_array()) throw InvalidTypeError("list", json_kind_name(words));
  std::vector<std::string> mnemonic;
  for (const auto& word : words) {
    if (!word.is_string()) throw InvalidTypeError("str", json_kind_name(word));
    mnemonic.push_back(word.get<std::string>());
  }
  const nlohmann::json& entropy_text = member(item, "entropy", "KeyDataSecrets", kNames);
  if (!entropy_text.is_string()) throw InvalidTypeError("str", json_kind_name(entropy_text));
  ruvo::Bytes entropy;
  try {
    entropy = hexstr_to_bytes(entropy_text.get<std::string>());
  } catch (const std::exception&) {
    throw ConversionError("<value>", "str", "bytes", std::current_exception());
  }
  // The helper replaces the offending text with a placeholder, as the entropy branch does.
  auto private_key = native_from_json<qvrx_rs::PrivateKey>(member(item, "private_key", "KeyDataSecrets", kNames), "PrivateKey");
  return KeyDataSecrets(std::move(mnemonic), std::move(entropy), private_key);
}

// ---- KeyData ------------------------------------------------------------------

KeyData::KeyData(qvrx_rs::uint32 fingerprint, qvrx_rs::G1Element public_key, std::optional<std::string> label,
                 std::optional<KeyDataSecrets> secrets)
    : fingerprint_(fingerprint),
      public_key_(public_key),
      label_(std::move(label)),
      secrets_(std::move(secrets)) {
  // With secrets present, the public key must be the one their private key yields. Without them,
  // only the fingerprint can be checked, against the public key alone.
  if (secrets_ && !(secrets_->private_key().get_g1() == public_key_)) throw KeychainKeyDataMismatch("public_key");
  if (fingerprint_of(public_key_) != fingerprint_) throw KeychainKeyDataMismatch("fingerprint");
}

// The key is derived here to get the public key, then again in KeyDataSecrets::from_mnemonic and
// in its constructor's check, so this path runs the seed derivation three times.
KeyData KeyData::from_mnemonic(std::string_view mnemonic, std::optional<std::string> label) {
  const qvrx_rs::G1Element public_key = key_from_sentence(mnemonic).get_g1();
  return KeyData(fingerprint_of(public_key), public_key, std::move(label), KeyDataSecrets::from_mnemonic(mnemonic));
}

// Converts the entropy to words and continues as for a mnemonic, so it takes the checked path and
// not the unchecked KeyDataSecrets::from_entropy.
KeyData KeyData::from_entropy(ruvo::ByteView entropy, std::optional<std::string> label) {
  return from_mnemonic(bytes_to_mnemonic(entropy), std::move(label));
}

KeyData KeyData::generate(std::optional<std::string> label) {
  return from_mnemonic(generate_mnemonic(), std::move(label));
}

// Gate for the secret accessors below: a record holding only public data throws
// KeychainSecretsMissing. The returned reference, like those of the accessors built on it, is
// valid only while this object lives.
const KeyDataSecrets& KeyData::secrets_or_throw() const {
  if (!secrets_) throw KeychainSecretsMissing();
  return *secrets_;
}

const std::vector<std::string>& KeyData::mnemonic() const { return secrets_or_throw().mnemonic(); }
std::string KeyData::mnemonic_str() const { return secrets_or_throw().mnemonic_str(); }
const ruvo::Bytes& KeyData::entropy() const { return secrets_or_throw().entropy(); }
const qvrx_rs::PrivateKey& KeyData::private_key() const { return secrets_or_throw().private_key(); }

void KeyData::stream(qvrx_rs::ByteWriter& f) const {
  fingerprint_.stream(f);
  const auto key = public_key_.to_bytes();
  f.write(key);
  ruvo::util::stream(label_, f);
  // A presence byte precedes the secrets: 0 ends the record, 1 is followed by their fields.
  if (!secrets_) {
    f.write_byte(0);
  } else {
    f.write_byte(1);
    secrets_->stream(f);
  }
}

KeyData KeyData::parse(qvrx_rs::ByteReader& f) {
  const auto fingerprint = qvrx_rs::uint32::parse(f);
  const auto public_key = qvrx_rs::G1Element::from_bytes(f.read_exact(qvrx_rs::G1Element::SIZE));
  auto label = ruvo::util::parse<std::optional<std::string>>(f);
  std::optional<KeyDataSecrets> secrets;
  // Only 0 and 1 are accepted; a byte such as 2 is an error and isn't taken as "present".
  const std::uint8_t presence = f.read_byte();
  if (presence == 1) {
    secrets = KeyDataSecrets::parse(f);
  } else if (presence != 0) {
    throw ruvo::ValueError("Optional must be 0 or 1");
  }
  return KeyData(fingerprint, public_key, std::move(label), std::move(secrets));
}

nlohmann::ordered_json KeyData::to_json_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fingerprint"] = fingerprint_.value();
  out["public_key"] = public_key_.to_json_text();
  // Absent label and secrets are written as null and not left out, because from_json_dict requires
  // all four names.
  out["label"] = label_ ? nlohmann::ordered_json(*label_) : nlohmann::ordered_json(nullptr);
  out["secrets"] = secrets_ ? secrets_->to_json_dict() : nlohmann::ordered_json(nullptr);
  return out;
}

KeyData KeyData::from_json_dict(const nlohmann::json& item) {
  static const std::vector<std::string> kNames = {"fingerprint", "public_key", "label", "secrets"};
  const auto fingerprint = convert_json_item<qvrx_rs::uint32>(member(item, "fingerprint", "KeyData", kNames));
  const auto public_key = native_from_json<qvrx_rs::G1Element>(member(item, "public_key", "KeyData", kNames), "G1Element");
  auto label = convert_json_item<std::optional<std::string>>(member(item, "label", "KeyData", kNames));
  const nlohmann::json& secrets_item = member(item, "secrets", "KeyData", kNames);
  std::optional<KeyDataSecrets> secrets;
  // Null means a record without secrets; a missing "secrets" member has already thrown in the
  // lookup above.
  if (!secrets_item.is_null()) secrets = KeyDataSecrets::from_json_dict(secrets_item);
  return KeyData(fingerprint, public_key, std::move(label), std::move(secrets));
}

ruvo::Bytes KeyData::to_bytes() const {
  qvrx_rs::ByteWriter f;
  stream(f);
  return f.take();
}

KeyData KeyData::from_bytes(ruvo::ByteView blob) {
  qvrx_rs::ByteReader f(blob);
  KeyData out = parse(f);
  // The blob must hold exactly one record, so a single leftover byte is an error. parse doesn't
  // check this itself, which lets it read a record from the middle of a longer stream.
  if (!f.at_end()) throw ruvo::AssertionFailure();
  return out;
}

}  // namespace ruvo::util
