// The records of the keyring file: the outer document, the inner document and
// one stored secret, with their YAML forms.

#include <fstream>
#include <sstream>
#include <system_error>

#include <openssl/crypto.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/file_keyring.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "ruvo/util/private_file_write.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/streamable_errors.hpp"

namespace ruvo::util {

namespace ky = keyring_yaml;

namespace {

// convert_byte_type to bytes: hex text with an optional "0x"/"0X".
ruvo::Bytes convert_to_bytes(const YAML::Node& node) {
  // A null, a list or a mapping is refused here, before Scalar() is read, so that missing text is
  // not taken for zero bytes.
  if (!node.IsScalar()) {
    throw ConversionError(node.IsNull() ? "None" : "<" + std::string(node.IsMap() ? "dict" : "list") + ">",
                          node.IsNull() ? "NoneType" : (node.IsMap() ? "dict" : "list"), "bytes",
                          std::make_exception_ptr(InvalidTypeError("str", node.IsNull() ? "NoneType" : "dict")));
  }
  std::string_view text = node.Scalar();
  // "0xa1b2" becomes "a1b2". Only the local view shrinks; the node keeps its full text. Key::parse
  // has no such step and hands its text to from_hex as it stands.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  try {
    return ky::from_hex(text);
  } catch (const std::exception&) {
    // Quotes node.Scalar() rather than `text`, so the message shows the value as it was in the
    // file, prefix included, with the hex error attached as the cause.
    throw ConversionError(py_str(node.Scalar()), "str", "bytes", std::current_exception());
  }
}

// Keeps null apart from text: null becomes nullopt, while any other node has to convert to text or
// fail with an error that names `what`.
std::optional<std::string> optional_text(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return std::nullopt;
  return ky::to_text(node, what);
}

// Renders the record for both encryption and to_dict. The maps are ordered, so equal services and
// labels come out in the same order whatever the order of insertion. The result holds every secret
// in clear hex, so the caller has to wipe it.
std::string inner_yaml_text(const DecryptedKeyringData& record) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "keys" << YAML::Value << YAML::BeginMap;
  for (const auto& [service, users] : record.services) {
    ky::emit_quoted_key(out, service, "service name");
    out << YAML::Value << YAML::BeginMap;
    for (const auto& [user, key] : users) {
      ky::emit_quoted_key(out, user, "user name");
      // Quoted because a secret made up only of digits, such as "1234", would otherwise look like
      // a number to a YAML reader.
      out << YAML::Value << YAML::DoubleQuoted << key.to_data();
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  out << YAML::Key << "labels" << YAML::Value << YAML::BeginMap;
  for (const auto& [fingerprint, label] : record.labels) {
    out << YAML::Key << fingerprint << YAML::Value;
    ky::emit_quoted(out, label, "label");
  }
  out << YAML::EndMap;
  out << YAML::Key << "metadata" << YAML::Value << YAML::BeginMap;
  // A second pass over the services, since metadata is stored apart from the secrets. Each service
  // gets an entry here even if none of its users has metadata: a service "a" with one plain key
  // yields an empty mapping under "a".
  for (const auto& [service, users] : record.services) {
    ky::emit_quoted_key(out, service, "service name");
    out << YAML::Value << YAML::BeginMap;
    for (const auto& [user, key] : users) {
      if (!key.metadata()) continue;
      ky::emit_quoted_key(out, user, "user name");
      out << YAML::Value;
      ky::emit_node(out, *key.metadata());
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  out << YAML::EndMap;
  // The emitter does not throw on misuse; it turns bad and ignores later output. One check at the
  // end therefore covers every step above and keeps a truncated document from being returned.
  if (!out.good()) throw ruvo::RuntimeError("cannot write the keyring content as YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace

FileKeyringVersionError::FileKeyringVersionError(std::int64_t actual_version)
    : RuvoError("Keyring format is unrecognized. Found version " + std::to_string(actual_version) +
                ", expected a value <= " + std::to_string(MAX_SUPPORTED_VERSION) + ". Please update to a newer version"),
      actual_version_(actual_version) {}

// ---- Key ------------------------------------------------------------------

Key::Key(ruvo::Bytes secret, std::optional<YAML::Node> metadata) : secret_(std::move(secret)) {
  // Copying a YAML::Node only copies a handle to shared data. The clone cuts that tie, so later
  // edits to the source document cannot change this key.
  if (metadata) metadata_ = ky::clone(*metadata);
}

Key Key::parse(std::string_view data, std::optional<YAML::Node> metadata) {
  return Key(ky::from_hex(data), std::move(metadata));
}

std::string Key::to_data() const { return ky::to_hex(secret_); }

bool Key::operator==(const Key& other) const {
  // The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the secrets differ.
  if (secret_.size() != other.secret_.size() ||
      CRYPTO_memcmp(secret_.data(), other.secret_.data(), secret_.size()) != 0) {
    return false;
  }
  // Two keys without metadata are equal and a key with metadata never equals one without; only
  // when both have it are the nodes compared.
  if (metadata_.has_value() != other.metadata_.has_value()) return false;
  return !metadata_ || ky::same(*metadata_, *other.metadata_);
}

// ---- DecryptedKeyringData ---------------------------------------------------

DecryptedKeyringData default_file_keyring_data() { return DecryptedKeyringData{}; }

// Missing or null `keys` and `labels` give empty maps; another kind of node throws. The record is
// built in a local, so a failure part way leaves nothing half filled with the caller.
DecryptedKeyringData DecryptedKeyringData::from_dict(const YAML::Node& data_dict) {
  if (!data_dict.IsMap()) throw ruvo::TypeError("the keyring content must be a mapping");
  DecryptedKeyringData out;
  // Looked up through a const node, so an absent name gives a node that tests false and adds
  // nothing to the mapping.
  const YAML::Node metadata = data_dict["metadata"];
  if (const YAML::Node keys = data_dict["keys"]; keys && !keys.IsNull()) {
    if (!keys.IsMap()) throw ruvo::TypeError("keys must be a mapping");
    for (const auto& service_entry : keys) {
      const std::string service = ky::to_text(service_entry.first, "a service name");
      const YAML::Node& users = service_entry.second;
      if (!users.IsMap()) throw ruvo::TypeError("the keys of a service must be a mapping");
      YAML::Node service_metadata;
      if (metadata && metadata.IsMap()) service_metadata = metadata[service];
      // Creates the entry before any user is read, so a service without users survives being read
      // and written again.
      Users& target = out.services[service];
      for (const auto& user_entry : users) {
        const std::string user = ky::to_text(user_entry.first, "a user name");
        if (!user_entry.second.IsScalar()) throw ruvo::TypeError("a stored secret must be hexadecimal text");
        std::optional<YAML::Node> user_metadata;
        if (service_metadata && service_metadata.IsMap()) {
          if (const YAML::Node m = service_metadata[user]) user_metadata = m;
        }
        // Key has no default constructor, which rules out operator[] on the map. If a user name
        // occurs twice, the later secret replaces the earlier one.
        target.insert_or_assign(user, Key::parse(user_entry.second.Scalar(), user_metadata));
      }
    }
  }
  if (const YAML::Node labels = data_dict["labels"]; labels && !labels.IsNull()) {
    if (!labels.IsMap()) throw ruvo::TypeError("labels must be a mapping");
    for (const auto& entry : labels) {
      const std::int64_t fingerprint = ky::to_integer(entry.first, "a label's fingerprint");
      // "7" and "07" are one fingerprint: only one label may stand for it.
      if (!out.labels.emplace(fingerprint, ky::to_text(entry.second, "a label")).second) {
        throw ruvo::ValueError("the keyring data holds two labels for the fingerprint " + std::to_string(fingerprint));
      }
    }
  }
  return out;
}

// Goes through the text form, so the caller gets fresh nodes that share nothing with the metadata
// held by the keys.
YAML::Node DecryptedKeyringData::to_dict() const { return ky::load(inner_yaml_text(*this)); }

// ---- FileKeyringContent -----------------------------------------------------

FileKeyringContent::FileKeyringContent() : salt(generate_salt()), nonce(generate_nonce()) {}

FileKeyringContent FileKeyringContent::from_fields(const YAML::Node& fields) {
  FileKeyringContent out;
  for (const auto& entry : fields) {
    // A key that is not a scalar becomes "?", matches no field below and ends in the TypeError for
    // unknown names.
    const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : std::string("?");
    const YAML::Node& value = entry.second;
    if (name == "version") {
      out.version = ky::to_integer(value, "version");
    } else if (name == "salt") {
      out.salt = convert_to_bytes(value);
    } else if (name == "nonce") {
      out.nonce = convert_to_bytes(value);
    } else if (name == "data") {
      out.data = optional_text(value, "data");
    } else if (name == "passphrase_hint") {
      out.passphrase_hint = optional_text(value, "passphrase_hint");
    } else {
      // Unknown names stop the load instead of being skipped: to_yaml writes only the five fields
      // above, so anything else would be lost at the next write.
      throw ruvo::TypeError("FileKeyringContent.__init__() got an unexpected keyword argument " + py_str(name));
    }
  }
  return out;
}

FileKeyringContent FileKeyringContent::create_from_path(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream does not say why it failed to open. A missing file gets its own error code so that
  // callers can tell it from a file that exists but will not open, which is reported as permission
  // denied.
  if (!in) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
      throw std::filesystem::filesystem_error("No such file or directory", path,
                                              std::make_error_code(std::errc::no_such_file_or_directory));
    }
    throw std::filesystem::filesystem_error("cannot open the keyring file", path,
                                            std::make_error_code(std::errc::permission_denied));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const YAML::Node document = ky::load(text.str());
  if (!document.IsMap()) throw ruvo::TypeError("the keyring file does not hold a mapping");
  const YAML::Node version = document["version"];
  if (!version) throw ruvo::KeyError("'version'");
  const std::int64_t actual = ky::to_integer(version, "version");
  // Checked before from_fields, so a version 2 file with additional fields reports its version and
  // not an unexpected field name.
  if (actual > MAX_SUPPORTED_VERSION) throw FileKeyringVersionError(actual);
  return from_fields(document);
}

// Keys are emitted in alphabetical order. Nonce and salt are quoted so that a value consisting
// only of digits stays text.
std::string FileKeyringContent::to_yaml() const {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "data" << YAML::Value;
  ky::emit_text(out, data);
  out << YAML::Key << "nonce" << YAML::Value << YAML::DoubleQuoted << ky::to_hex(nonce);
  out << YAML::Key << "passphrase_hint" << YAML::Value;
  ky::emit_text(out, passphrase_hint);
  out << YAML::Key << "salt" << YAML::Value << YAML::DoubleQuoted << ky::to_hex(salt);
  out << YAML::Key << "version" << YAML::Value << version;
  out << YAML::EndMap;
  if (!out.good()) throw ruvo::RuntimeError("cannot write the keyring file as YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

void FileKeyringContent::write_to_path(const std::filesystem::path& path) const {
  // to_yaml finishes before the write begins, so content that cannot be rendered leaves the
  // existing file as it was.
  write_private_file_atomically(path, to_yaml());
}

YAML::Node FileKeyringContent::get_decrypted_data_dict(std::string_view passphrase) const {
  if (empty()) return YAML::Node(YAML::NodeType::Map);
  const SymmetricKey key = symmetric_key_from_passphrase(passphrase, salt);
  // For 20 bytes of inner YAML, `data` is 72 Base64 characters: 16 check bytes, the 20 bytes and a
  // 16-byte tag make 52 bytes.
  const ruvo::Bytes ciphertext = base64_decode(*data);
  ruvo::Bytes plaintext = decrypt_data(ciphertext, key, nonce);
  std::string text(plaintext.begin(), plaintext.end());
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on a buffer that is not
  // read again.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  YAML::Node document;
  try {
    document = ky::load(text);
  } catch (const YAML::Exception&) {
    OPENSSL_cleanse(text.data(), text.size());
    // The parser's message may quote the decrypted text: keep it out.
    throw ruvo::ValueError("the decrypted keyring content is not valid YAML");
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (!document.IsMap()) throw ruvo::TypeError("the decrypted keyring content is not a mapping");
  return document;
}

void FileKeyringContent::update_encrypted_data_dict(std::string_view passphrase,
                                                    const DecryptedKeyringData& decrypted_dict, bool update_salt) {
  // ChaCha20-Poly1305 must not use a nonce twice with one key. With the same passphrase and an
  // unchanged salt the key is the same, so the new nonce alone separates this write from the last.
  nonce = generate_nonce();
  // Has to come before the key derivation below: the key must belong to the salt that is stored
  // with the data.
  if (update_salt) salt = generate_salt();
  std::string text = inner_yaml_text(decrypted_dict);
  const SymmetricKey key = symmetric_key_from_passphrase(passphrase, salt);
  ruvo::Bytes ciphertext;
  try {
    ciphertext = encrypt_data(ruvo::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), key,
                              nonce);
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
  OPENSSL_cleanse(text.data(), text.size());
  // Assigned last. If an earlier step throws, `data` is still the old ciphertext beside a new
  // nonce, and the two no longer fit together.
  data = base64_encode(ciphertext);
}

}  // namespace ruvo::util
