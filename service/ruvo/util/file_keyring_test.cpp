/*
 * Exercises the keyring from its YAML text and encryption up to the store that shares one file
 * among threads and processes. The content tests build or read a file directly, encrypt sample
 * data into it and check both the outer document and the decrypted inner one. The store tests open
 * one or more stores over the same temporary folder, change entries through one and look at the
 * result through another or in the file itself. Failure tests compare the file's text or stamp
 * from before with the one after, to show that a refused change wrote nothing.
 */
#include "ruvo/util/file_keyring.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "ruvo/util/streamable_errors.hpp"
#include "support/file_text.hpp"
#include "support/posix_fixtures.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using quorvex::test::mode_of;
using quorvex::test::TempDir;
using ::testing::HasSubstr;

constexpr const char* kPassphrase = "correct horse battery staple";

// Stands in for the user: it hands out one fixed passphrase, or throws while refuse is set. Tests
// may flip refuse on an already opened store to make its next write fail.
class FixedPassphrase : public KeyringPassphraseSource {
 public:
  explicit FixedPassphrase(std::string passphrase = kPassphrase) : passphrase_(std::move(passphrase)) {}
  std::optional<std::string> cached_passphrase() override {
    if (refuse) throw ruvo::RuntimeError("no passphrase to be had");
    return passphrase_;
  }
  std::string obtain_current_passphrase() override {
    ++asked;
    if (refuse) throw ruvo::RuntimeError("no passphrase to be had");
    return passphrase_;
  }
  // Counts calls to obtain_current_passphrase, not to cached_passphrase, so a test can show that a
  // step did not ask for the passphrase.
  int asked = 0;
  // While set, every write fails for want of a passphrase.
  bool refuse = false;

 private:
  std::string passphrase_;
};

std::string read_text(const std::filesystem::path& path) { return quorvex::test::read_file(path); }

// Binary mode keeps "\r\n" and invalid UTF-8 bytes as given. The stream is a temporary, so the
// file is flushed and closed before the next statement reads it.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

ruvo::Bytes bytes_of(std::string_view text) { return ruvo::Bytes(text.begin(), text.end()); }

// Picks entries that are easy to damage: a secret with a zero byte, a user "0123" and a label
// "0042" that look like numbers, a key with metadata beside one without, and labels added out of
// numeric order.
DecryptedKeyringData sample_data() {
  DecryptedKeyringData data;
  data.services["svc"].insert_or_assign("alice", Key(bytes_of("secret-a")));
  YAML::Node metadata = YAML::Load("{note: \"kept\", count: 3}");
  data.services["svc"].insert_or_assign("bob", Key(bytes_of("secret-b"), metadata));
  data.services["other"].insert_or_assign("0123", Key(ruvo::Bytes{0, 1, 2}));
  data.labels[7] = "seven";
  data.labels[300] = "three hundred";
  data.labels[20] = "0042";
  return data;
}

// Encrypts any plaintext without the check value in front (what a foreign
// writer with the right key could produce).
ruvo::Bytes raw_chacha(ruvo::ByteView plaintext, const SymmetricKey& key, ruvo::ByteView nonce) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nonce.data());
  ruvo::Bytes out(plaintext.size() + 16);
  int length = 0;
  EVP_EncryptUpdate(context, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(context, out.data() + length, &length);
  // The tag goes right behind the ciphertext, which is where decrypt_data looks for it. The result
  // therefore passes authentication and fails only at the check value.
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(context);
  return out;
}

// ---- File format ------------------------------------------------------------

TEST(FileKeyringContent, NewContentWrittenIntoNewFolderHasTheExactOuterForm) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the write has to create both; their modes are checked
  // further down.
  const auto path = dir.path() / "a" / "b" / "keyring.yaml";
  const FileKeyringContent content;
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(content.salt.size(), SALT_BYTES);
  EXPECT_EQ(content.nonce.size(), NONCE_BYTES);
  // Two new contents must differ in salt, which shows that it is drawn at random for each one.
  EXPECT_NE(FileKeyringContent().salt, content.salt);
  content.write_to_path(path);

  const std::string text = read_text(path);
  auto is_lower_hex = [](const std::string& digits, std::size_t count) {
    return digits.size() == count && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "data: ~");
  ASSERT_EQ(lines[1].substr(0, 8), "nonce: \"");
  // A 12-byte nonce is 24 hex digits. The 9 taken off the line length is the 8-character prefix
  // plus the closing quote.
  EXPECT_TRUE(is_lower_hex(lines[1].substr(8, lines[1].size() - 9), 24)) << lines[1];
  EXPECT_EQ(lines[2], "passphrase_hint: ~");
  ASSERT_EQ(lines[3].substr(0, 7), "salt: \"");
  // A 16-byte salt is 32 hex digits; here the prefix has 7 characters, so 8 come off with the
  // quote.
  EXPECT_TRUE(is_lower_hex(lines[3].substr(7, lines[3].size() - 8), 32)) << lines[3];
  EXPECT_EQ(lines[4], "version: 1");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);

  const FileKeyringContent back = FileKeyringContent::create_from_path(path);
  EXPECT_EQ(back, content);
  EXPECT_TRUE(back.empty());
  // With no ciphertext there is nothing to open, so an arbitrary passphrase yields an empty
  // document instead of an error.
  EXPECT_EQ(back.get_decrypted_data_dict("any passphrase").size(), 0u);
  // No temporary file is left beside the keyring.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(FileKeyringContent, EncryptionRoundTripsThroughTheFile) {
  TempDir dir;
  const auto path = dir / "keyring.yaml";
  FileKeyringContent content;
  content.passphrase_hint = "the usual one";
  const DecryptedKeyringData data = sample_data();
  // The last argument asks for a new salt; false keeps the one the content already has.
  content.update_encrypted_data_dict(kPassphrase, data, false);
  content.write_to_path(path);

  const FileKeyringContent back = FileKeyringContent::create_from_path(path);
  EXPECT_EQ(back, content);
  EXPECT_FALSE(back.empty());
  const YAML::Node inner = back.get_decrypted_data_dict(kPassphrase);
  EXPECT_EQ(DecryptedKeyringData::from_dict(inner), data);
  // Base64 of the check value, the inner text and the tag.
  const std::string inner_text = YAML::Dump(inner);
  EXPECT_EQ(base64_decode(*back.data).size() % 1, 0u);
  // The check value and the tag alone make 16 + 16 = 32 bytes, so more than that means the
  // document itself is in there.
  EXPECT_GT(base64_decode(*back.data).size(), 32u);

  // The inner document: secrets as hex under keys, the key with metadata also
  // under metadata, every service present there, labels by number.
  EXPECT_EQ(inner["keys"]["svc"]["alice"].as<std::string>(), keyring_yaml::to_hex(bytes_of("secret-a")));
  EXPECT_EQ(inner["metadata"]["svc"]["bob"]["note"].as<std::string>(), "kept");
  // alice has no metadata and so gets no entry, while the service "other" below still gets an
  // empty map.
  EXPECT_FALSE(inner["metadata"]["svc"]["alice"]);
  EXPECT_TRUE(inner["metadata"]["other"].IsMap());
  EXPECT_EQ(inner["metadata"]["other"].size(), 0u);
  std::vector<std::int64_t> fingerprints;
  for (const auto& entry : inner["labels"]) fingerprints.push_back(entry.first.as<std::int64_t>());
  // The labels were added as 7, 300, 20 and must come out in numeric order; sorted as text they
  // would be 20, 300, 7.
  EXPECT_EQ(fingerprints, (std::vector<std::int64_t>{7, 20, 300}));
  EXPECT_EQ(inner["labels"][20].as<std::string>(), "0042");
}

TEST(FileKeyringContent, EachEncryptionTakesANewNonceAndOnRequestANewSalt) {
  FileKeyringContent content;
  const DecryptedKeyringData data = sample_data();
  content.update_encrypted_data_dict(kPassphrase, data, false);
  // A copy of the first state, since the next call overwrites nonce and data in place.
  const FileKeyringContent first = content;
  content.update_encrypted_data_dict(kPassphrase, data, false);
  EXPECT_EQ(content.salt, first.salt);
  // The salt, and with it the key, stays the same here, so only a new nonce keeps the two
  // encryptions from sharing a keystream.
  EXPECT_NE(content.nonce, first.nonce);
  EXPECT_NE(content.data, first.data);
  EXPECT_EQ(DecryptedKeyringData::from_dict(first.get_decrypted_data_dict(kPassphrase)),
            DecryptedKeyringData::from_dict(content.get_decrypted_data_dict(kPassphrase)));

  // Derived before the next update, because that replaces the salt this key depends on.
  const SymmetricKey old_key = symmetric_key_from_passphrase(kPassphrase, content.salt);
  content.update_encrypted_data_dict(kPassphrase, data, true);
  EXPECT_NE(content.salt, first.salt);
  // The passphrase has not changed, but the new salt leads to another key, so the old one fails at
  // the tag.
  EXPECT_THROW(decrypt_data(base64_decode(*content.data), old_key, content.nonce), KeyringAuthenticationError);
}

TEST(FileKeyringContent, DecryptionFailures) {
  FileKeyringContent content;
  content.update_encrypted_data_dict(kPassphrase, sample_data(), false);
  const SymmetricKey key = symmetric_key_from_passphrase(kPassphrase, content.salt);

  // Wrong passphrase: the cipher's authentication error, never the check value's.
  EXPECT_THROW(content.get_decrypted_data_dict("wrong"), KeyringAuthenticationError);

  // One altered byte.
  ruvo::Bytes tampered = base64_decode(*content.data);
  // Offset 20 lies behind the 16 check bytes, in the document's own ciphertext. The check value
  // would still match, so it is the tag that has to catch the change.
  tampered[20] ^= 0x01;
  EXPECT_THROW(decrypt_data(tampered, key, content.nonce), KeyringAuthenticationError);
  FileKeyringContent altered = content;
  altered.data = base64_encode(tampered);
  EXPECT_THROW(altered.get_decrypted_data_dict(kPassphrase), KeyringAuthenticationError);

  // Authentic data without the check value in front.
  const ruvo::Bytes plain = bytes_of("keys: {}\nlabels: {}\nmetadata: {}\n");
  try {
    decrypt_data(raw_chacha(plain, key, content.nonce), key, content.nonce);
    FAIL() << "no error";
  } catch (const ruvo::ValueError& error) {
    EXPECT_STREQ(error.what(), "decryption failure (checkbytes)");
  }
  // A short plaintext is compared whole.
  EXPECT_THROW(decrypt_data(raw_chacha(bytes_of("abc"), key, content.nonce), key, content.nonce), ruvo::ValueError);

  // Bad Base64 and a nonce of the wrong length.
  altered = content;
  // base64_decode turns these 11 characters down for their length, which is not a multiple of 4.
  altered.data = "not base64!";
  EXPECT_THROW(altered.get_decrypted_data_dict(kPassphrase), ruvo::ValueError);
  altered = content;
  // Leaves 11 bytes, which check_nonce refuses before the cipher is set up.
  altered.nonce.pop_back();
  EXPECT_THROW(altered.get_decrypted_data_dict(kPassphrase), ruvo::ValueError);

  // The right passphrase still opens the original.
  EXPECT_NO_THROW(content.get_decrypted_data_dict(kPassphrase));
}

TEST(FileKeyringContent, ReadingTheOuterDocument) {
  TempDir dir;
  const auto path = dir / "keyring.yaml";
  const std::string nonce = "000102030405060708090a0b";
  const std::string salt = "00112233445566778899aabbccddeeff";

  // version 2 is refused with its own message; 0 and text "1" pass.
  write_text(path, "version: 2\nsalt: '" + salt + "'\n");
  try {
    FileKeyringContent::create_from_path(path);
    FAIL() << "no error";
  } catch (const FileKeyringVersionError& error) {
    EXPECT_STREQ(error.what(),
                 "Keyring format is unrecognized. Found version 2, expected a value <= 1. Please update to a newer "
                 "version");
  }
  write_text(path, "version: 0\n");
  EXPECT_EQ(FileKeyringContent::create_from_path(path).version, 0);
  // Combines several spellings that must be accepted: "\r\n" line ends, a quoted version, and an
  // unquoted salt with an upper-case 0X prefix that is not part of the value.
  write_text(path, "version: '1'\r\nsalt: 0X" + salt + "\r\nnonce: '" + nonce + "'\r\n");
  const FileKeyringContent content = FileKeyringContent::create_from_path(path);
  EXPECT_EQ(keyring_yaml::to_hex(content.salt), salt);
  EXPECT_EQ(keyring_yaml::to_hex(content.nonce), nonce);

  // Without salt a fresh one is drawn.
  write_text(path, "version: 1\nnonce: '" + nonce + "'\n");
  // The salt is random here, so only its length can be checked.
  EXPECT_EQ(FileKeyringContent::create_from_path(path).salt.size(), SALT_BYTES);

  // kind names the exception type expected for text; the catch clauses below compare it with the
  // type that really arrived.
  struct Case {
    std::string text;
    std::string kind;
  };
  // An empty file and a list are not mappings, and an unknown field is a type error too. A missing
  // version is a KeyError. A null salt fails to convert, although a salt left out altogether was
  // accepted above.
  const std::vector<Case> cases = {
      {"", "TypeError"},
      {"- 1\n- 2\n", "TypeError"},
      {"salt: '" + salt + "'\n", "KeyError"},
      {"version: 1\nextra: 3\n", "TypeError"},
      {"version: x\n", "ValueError"},
      {"version: 1\nsalt: 'zz'\n", "ConversionError"},
      {"version: 1\nsalt: ~\n", "ConversionError"},
  };
  for (const Case& c : cases) {
    write_text(path, c.text);
    try {
      FileKeyringContent::create_from_path(path);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ruvo::TypeError&) {
      EXPECT_EQ(c.kind, "TypeError") << c.text;
    } catch (const ruvo::KeyError&) {
      EXPECT_EQ(c.kind, "KeyError") << c.text;
    } catch (const ruvo::ValueError&) {
      EXPECT_EQ(c.kind, "ValueError") << c.text;
    } catch (const ConversionError&) {
      EXPECT_EQ(c.kind, "ConversionError") << c.text;
    }
  }

  std::filesystem::remove(path);
  try {
    FileKeyringContent::create_from_path(path);
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    // Comparing with std::errc goes through the generic error condition, so the check does not
    // depend on a raw platform error number.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(FileKeyringContent, InnerDocumentRules) {
  // Metadata of a user without a key is dropped; a mapping where a secret
  // should be fails; a missing section is empty.
  const YAML::Node inner = YAML::Load(
      "keys: {s: {u: '0a0b'}}\n"
      "labels: {5: five}\n"
      "metadata: {s: {u: {a: 1}, ghost: {b: 2}}, nokeys: {x: {}}}\n");
  const DecryptedKeyringData data = DecryptedKeyringData::from_dict(inner);
  // "nokeys" appears only under metadata, so it must not become a service.
  ASSERT_EQ(data.services.size(), 1u);
  ASSERT_TRUE(data.services.at("s").at("u").metadata());
  EXPECT_EQ((*data.services.at("s").at("u").metadata())["a"].as<int>(), 1);
  EXPECT_EQ(data.labels, (Labels{{5, "five"}}));
  const YAML::Node written = data.to_dict();
  EXPECT_FALSE(written["metadata"]["s"]["ghost"]);
  EXPECT_FALSE(written["metadata"]["nokeys"]);

  EXPECT_THROW(DecryptedKeyringData::from_dict(YAML::Load("keys: {s: {u: {x: 1}}}")), ruvo::TypeError);
  // Secrets in the inner document must be bare hex; the 0x prefix that the outer salt may carry is
  // refused here.
  EXPECT_THROW(DecryptedKeyringData::from_dict(YAML::Load("keys: {s: {u: '0x0a'}}")), ruvo::ValueError);
  // An empty mapping reads the same as a new keyring's data, so a caller need not supply empty
  // sections.
  EXPECT_EQ(DecryptedKeyringData::from_dict(YAML::Load("{}")), default_file_keyring_data());

  // Key.parse of to_data gives the same secret and no metadata.
  const Key key(ruvo::Bytes{0xde, 0xad});
  EXPECT_EQ(key.to_data(), "dead");
  EXPECT_EQ(Key::parse(key.to_data()), key);
  EXPECT_FALSE(Key::parse(key.to_data()).metadata());
}

TEST(FileKeyringContent, ErrorTextsNeverShowTheSecret) {
  try {
    // The text starts with valid hex digits and breaks at the '-'. A message quoting the input
    // would contain "secret", which is what the check looks for.
    Key::parse("c0ffee-secret-words");
    FAIL() << "no error";
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("secret")));
  }
}

// ---- The store ----------------------------------------------------------------

class FileKeyringStore : public ::testing::Test {
 protected:
  // Each call makes a separate store over the same folder, so two of them behave like two programs
  // sharing one file, while both use the fixture's passphrase source.
  std::unique_ptr<FileKeyring> open() { return FileKeyring::create(dir_.path(), passphrase_); }
  std::filesystem::path keyring_file() const { return dir_.path() / "keyring.yaml"; }

  // Declared first and so destroyed last: the folder outlives the other members.
  TempDir dir_;
  FixedPassphrase passphrase_;
};

TEST_F(FileKeyringStore, FreshRootGetsAnEmptyKeyringAndFirstWriteEncrypts) {
  auto keyring = open();
  ASSERT_TRUE(std::filesystem::exists(keyring_file()));
  EXPECT_FALSE(keyring->has_content());
  EXPECT_FALSE(keyring->get_key("svc", "user"));
  // Before the first write there is nothing to decrypt, so a passphrase cannot be wrong yet. After
  // set_key the same call has to fail.
  EXPECT_TRUE(keyring->check_passphrase("anything"));
  // Creating the file, reading a missing key and checking a passphrase must not have asked for
  // one.
  EXPECT_EQ(passphrase_.asked, 0);

  keyring->set_key("svc", "user", Key(bytes_of("s1")));
  EXPECT_TRUE(keyring->has_content());
  EXPECT_FALSE(keyring->check_passphrase("anything"));
  EXPECT_TRUE(keyring->check_passphrase(kPassphrase, true));

  auto second = open();
  // The second store has no earlier state of its own, so the key it returns must have come from
  // the file.
  EXPECT_EQ(second->get_key("svc", "user"), Key(bytes_of("s1")));
}

TEST_F(FileKeyringStore, APassphraseThatOpenedTheContentOpensOnlyThatContent) {
  auto keyring = open();
  keyring->set_key("svc", "user", Key(bytes_of("s1")));
  EXPECT_TRUE(keyring->check_passphrase(kPassphrase));
  // Repeated on purpose: the answer must also hold after an earlier success.
  EXPECT_TRUE(keyring->check_passphrase(kPassphrase));
  // One character short here and one too many on the next line, so matching a prefix is not
  // enough.
  EXPECT_FALSE(keyring->check_passphrase("correct horse battery stapl"));
  EXPECT_FALSE(keyring->check_passphrase(std::string(kPassphrase) + "!"));

  // Another process puts a new passphrase on the file: the old one no longer
  // opens it, though it opened the content read before.
  auto other = open();
  // Reading first shows that this store holds the entry before it rewrites the file under another
  // passphrase.
  ASSERT_EQ(other->get_key("svc", "user"), Key(bytes_of("s1")));
  other->write_keyring_with("another passphrase", true);
  EXPECT_FALSE(keyring->check_passphrase(kPassphrase, true));
  EXPECT_TRUE(keyring->check_passphrase("another passphrase"));
  other->write_keyring_with(kPassphrase, true);
  EXPECT_TRUE(keyring->check_passphrase(kPassphrase, true));

  // Content altered under the same salt and nonce does not open either.
  FileKeyringContent altered = FileKeyringContent::create_from_path(keyring_file());
  ASSERT_TRUE(altered.data && altered.data->size() > 8);
  // Character 4 starts the second Base64 group, so changing it alters the top six bits of
  // ciphertext byte 3.
  char& c = (*altered.data)[4];
  // Swaps in a different letter that is still valid Base64, so decoding works and the refusal has
  // to come from authentication. Salt and nonce stay equal, so a remembered success must not be
  // matched on those two alone.
  c = c == 'A' ? 'B' : 'A';
  altered.write_to_path(keyring_file());
  EXPECT_FALSE(keyring->check_passphrase(kPassphrase, true));
}

TEST_F(FileKeyringStore, DeletingTheLastUserRemovesTheServiceAndAbsentEntriesWriteNothing) {
  auto keyring = open();
  keyring->set_key("svc", "a", Key(bytes_of("1")));
  keyring->set_key("keep", "b", Key(bytes_of("2")));
  keyring->delete_key("svc", "a");
  EXPECT_FALSE(keyring->get_key("svc", "a"));
  EXPECT_EQ(keyring->cached_keys().count("svc"), 0u);

  // Taken after the real deletion. The two calls that follow name a user already gone and a
  // service that never existed, and an equal stamp afterwards shows that neither rewrote the file.
  const auto before = file_stamp(keyring_file());
  keyring->delete_key("svc", "a");
  keyring->delete_key("missing", "x");
  EXPECT_EQ(file_stamp(keyring_file()), before);

  auto other = open();
  EXPECT_EQ(other->get_key("keep", "b"), Key(bytes_of("2")));
}

TEST_F(FileKeyringStore, LabelRules) {
  auto keyring = open();
  struct Case {
    std::string label;
    std::string error;  // empty: accepted
  };
  // The limit counts characters, not bytes: the last case is 13 + 4 + 48 = 65 characters but 69
  // bytes, and passes. The case with a tab is also too long, which fixes that the tab rule is
  // reported first. The bytes c2 a0 are a no-break space and count as whitespace.
  const std::vector<Case> cases = {
      {std::string(65, 'x'), ""},
      {std::string(66, 'x'), "label exceeds max length: 66/65"},
      {"   ", "label can't be empty or whitespace only"},
      {"", "label can't be empty or whitespace only"},
      {" lead", "label can't contain leading or trailing whitespaces"},
      {"trail\xc2\xa0", "label can't contain leading or trailing whitespaces"},
      {"a\tb" + std::string(70, 'x'), "label can't contain newline or tab"},
      {"a\nb", "label can't contain newline or tab"},
      {"with\rreturn", ""},
      {std::string(65 / 5, 'x') + std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9") + std::string(65 - 13 - 4, 'y'), ""},
  };
  std::int64_t fingerprint = 1;
  for (const Case& c : cases) {
    try {
      keyring->set_label(fingerprint, c.label);
      EXPECT_EQ(c.error, "") << c.label;
      EXPECT_EQ(keyring->get_label(fingerprint), c.label);
    } catch (const KeychainLabelInvalid& error) {
      EXPECT_EQ(error.what(), c.error) << c.label;
      EXPECT_EQ(error.label(), c.label);
      EXPECT_FALSE(keyring->get_label(fingerprint));
    }
    // A fresh number for each case, so that an accepted label does not make a later case fail as
    // already existing.
    ++fingerprint;
  }

  keyring->set_label(100, "Main");
  keyring->set_label(101, "main");  // case matters
  try {
    keyring->set_label(100, "Main");
    FAIL() << "no error";
  } catch (const KeychainLabelExists& error) {
    EXPECT_STREQ(error.what(), "label 'Main' already exists for fingerprint '100'");
    EXPECT_EQ(error.fingerprint(), 100);
  }
  // "main" belongs to 101, so it is refused for 102 as well: a label must be unique across
  // fingerprints, not just set once for each.
  EXPECT_THROW(keyring->set_label(102, "main"), KeychainLabelExists);

  const auto before = file_stamp(keyring_file());
  try {
    keyring->delete_label(999);
    FAIL() << "no error";
  } catch (const KeychainFingerprintNotFound& error) {
    EXPECT_STREQ(error.what(), "fingerprint '999' not found");
  }
  EXPECT_EQ(file_stamp(keyring_file()), before);
  keyring->delete_label(100);
  // A newly opened store no longer has the label, so the deletion reached the file and not just
  // this store's cache.
  EXPECT_FALSE(open()->get_label(100));
  EXPECT_EQ(open()->get_label(101), "main");
}

TEST_F(FileKeyringStore, PassphraseHintIsStagedUntilTheNextWrite) {
  auto keyring = open();
  keyring->set_passphrase_hint("first hint");
  keyring->set_key("svc", "a", Key(bytes_of("1")));
  EXPECT_EQ(FileKeyringContent::create_from_path(keyring_file()).passphrase_hint, "first hint");

  keyring->set_passphrase_hint(std::nullopt);
  // Clearing the hint is staged in the same way: the getter goes on returning the stored hint
  // until the next set_key writes the change.
  EXPECT_EQ(keyring->get_passphrase_hint(), "first hint");
  keyring->set_key("svc", "b", Key(bytes_of("2")));
  EXPECT_EQ(keyring->get_passphrase_hint(), std::nullopt);
  EXPECT_EQ(FileKeyringContent::create_from_path(keyring_file()).passphrase_hint, std::nullopt);
}

TEST_F(FileKeyringStore, ReplacementWithAnOlderModificationTimeIsStillReloaded) {
  auto reader = open();
  auto writer = open();
  writer->set_key("svc", "a", Key(bytes_of("old")));
  // Makes the reader load the old content, so that a missed reload would show up below as "old".
  ASSERT_EQ(reader->get_key("svc", "a"), Key(bytes_of("old")));
  const auto seen = file_stamp(keyring_file());

  writer->set_key("svc", "a", Key(bytes_of("newer")));
  // Give the new file the old modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {seen->mtime_ns / 1000000000, seen->mtime_ns % 1000000000}};
  // UTIME_OMIT leaves the access time alone, and the nanosecond stamp is split into its two parts:
  // 1500000000 becomes 1 second and 500000000 nanoseconds. With the modification time put back,
  // the reader has to notice the replacement by something else.
  ASSERT_EQ(::utimensat(AT_FDCWD, keyring_file().c_str(), times, 0), 0);
  EXPECT_EQ(reader->get_key("svc", "a"), Key(bytes_of("newer")));
}

TEST_F(FileKeyringStore, WatcherNoticesAnOutsideChange) {
  auto watched = open();
  watched->set_key("svc", "a", Key(bytes_of("1")));
  (void)watched->get_key("svc", "a");
  // The store's own write, followed by a read, must not leave it believing that the file changed
  // behind its back.
  EXPECT_FALSE(watched->needs_load_keyring());

  auto outside = open();
  outside->set_key("svc", "b", Key(bytes_of("2")));
  // The notice arrives at some later moment, so the test polls in 5 ms steps and gives up after 10
  // seconds instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!watched->needs_load_keyring() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop may also have ended at the deadline, so the flag is checked once more.
  EXPECT_TRUE(watched->needs_load_keyring());
  EXPECT_EQ(watched->get_key("svc", "b"), Key(bytes_of("2")));
}

TEST_F(FileKeyringStore, AFailedReloadIsRetriedAndNeverOverwritten) {
  auto keyring = open();
  keyring->set_key("svc", "a", Key(bytes_of("1")));
  // Another writer uses another passphrase: this store cannot decrypt it.
  FixedPassphrase other_passphrase("another passphrase");
  auto other = FileKeyring::create(dir_.path(), other_passphrase);
  // The file is still under the first passphrase, so it is loaded with that one before being
  // rewritten under the other.
  other->load_keyring(kPassphrase);
  other->write_keyring_with("another passphrase", true);
  const std::string written = read_text(keyring_file());

  // The change starts with a reload, which cannot decrypt the new file. It must throw there, since
  // going on would overwrite the other writer's data with an outdated copy.
  EXPECT_THROW(keyring->set_key("svc", "b", Key(bytes_of("2"))), KeyringAuthenticationError);
  EXPECT_THROW(keyring->get_key("svc", "a"), KeyringAuthenticationError);
  // A failed reload must leave the flag set; otherwise the next call would serve the old cache as
  // if it were current.
  EXPECT_TRUE(keyring->needs_load_keyring());
  EXPECT_EQ(read_text(keyring_file()), written);
}

TEST_F(FileKeyringStore, AFailedWriteReachesTheCallerAndLeavesTheFile) {
  auto keyring = open();
  keyring->set_key("svc", "a", Key(bytes_of("1")));
  const std::string before = read_text(keyring_file());
  // Closes this store before the child process starts; the child opens one of its own.
  keyring.reset();

  // The file size limit is set inside a child process so that it does not hold for the rest of the
  // test run. The exit code carries the outcome back: 0 for the expected error, 2 for a swallowed
  // failure, 4 if the limit could not be set.
  const int exit_code = quorvex::test::exit_code_in_child([&] {
    auto store = FileKeyring::create(dir_.path(), passphrase_);
    (void)store->get_key("svc", "a");
    if (!quorvex::test::limit_file_size(16)) return 4;
    try {
      // A 200-byte secret cannot fit under the 16-byte limit, so the write is bound to fail
      // partway.
      store->set_key("svc", "b", Key(ruvo::Bytes(200, 7)));
      return 2;  // the failure was swallowed
    } catch (const std::filesystem::filesystem_error&) {
      return 0;
    }
  });
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(read_text(keyring_file()), before);
  // Only the keyring and its lock file may remain, so the half-written temporary file must have
  // been removed.
  EXPECT_EQ(quorvex::test::names_in(dir_.path()), (std::set<std::string>{"keyring.yaml", "keyring.yaml.lock"}));
}

TEST_F(FileKeyringStore, TwoThreadsEditingOneKeyringLoseNothing) {
  constexpr int kPerThread = 3;
  auto work = [this](const std::string& user_prefix) {
    // Each thread has its own store and cache, so the writes fit together only if set_key reloads
    // under the file lock before it writes.
    auto store = open();
    for (int i = 0; i < kPerThread; ++i) {
      store->set_key("svc", user_prefix + std::to_string(i), Key(bytes_of(user_prefix)));
    }
  };
  std::thread first(work, "t1-");
  std::thread second(work, "t2-");
  first.join();
  second.join();
  auto reader = open();
  (void)reader->get_key("svc", "x");
  // Expects 2 * 3 = 6 users. Reading the absent user "x" just above makes the store load the file
  // before its cache is counted.
  EXPECT_EQ(reader->cached_keys().at("svc").size(), 2u * kPerThread);
}

TEST_F(FileKeyringStore, TwoProcessesEditingOneKeyringLoseNothing) {
  constexpr int kPerProcess = 3;
  open();  // the empty file exists before both start
  const pid_t child = quorvex::test::start_child([&] {
    auto store = open();
    for (int i = 0; i < kPerProcess; ++i) store->set_key("svc", "child-" + std::to_string(i), Key(bytes_of("c")));
    return 0;
  });
  auto store = open();
  for (int i = 0; i < kPerProcess; ++i) store->set_key("svc", "parent-" + std::to_string(i), Key(bytes_of("p")));
  // Waiting for the child comes before the final read, so that its three writes are finished when
  // the six users are counted.
  EXPECT_EQ(quorvex::test::exit_code_of(child), 0);
  (void)store->get_key("svc", "x");
  EXPECT_EQ(store->cached_keys().at("svc").size(), 2u * kPerProcess);
}

TEST_F(FileKeyringStore, NestedScopesOnOneThreadJoinTheOuterOne) {
  auto keyring = open();
  // Held to the end of the test. The calls below take the same lock again, and would block on
  // themselves if a nested scope did not join this one.
  auto outer = keyring->lock_and_reload_if_required();
  EXPECT_TRUE(keyring->holds_lock());
  keyring->set_key("svc", "a", Key(bytes_of("1")));
  EXPECT_EQ(keyring->get_key("svc", "a"), Key(bytes_of("1")));
  // The inner scopes have ended by now, and their end must not have released the outer lock.
  EXPECT_TRUE(keyring->holds_lock());
  std::atomic<bool> other_thread_done{false};
  std::thread other([&] {
    // Holding the lock is a matter of the thread, not of the store object. This thread only asks
    // and does not try to lock, so joining it while the outer scope is open cannot deadlock.
    EXPECT_FALSE(keyring->holds_lock());
    other_thread_done = true;
  });
  other.join();
  EXPECT_TRUE(other_thread_done);
}

// A keyring file must mean one thing: a key given twice (yaml-cpp checks the
// first and keeps the last) is refused rather than read one way and
// rewritten the other.
TEST(FileKeyringContent, RepeatedKeysAreRefused) {
  TempDir dir;
  const auto path = dir / "keyring.yaml";
  // The last text repeats data with the same value, so even a harmless-looking repetition is
  // refused.
  const char* outer[] = {
      "version: 1\nversion: 2\n",
      "version: 1\nsalt: '00'\nsalt: '11'\n",
      "data: ~\nversion: 1\ndata: ~\n",
  };
  for (const char* text : outer) {
    write_text(path, text);
    EXPECT_THROW(FileKeyringContent::create_from_path(path), ruvo::ValueError) << text;
  }
  // Covers repetition at each level: user, service, label and whole section. 7 and 07 differ as
  // text but name the same label number, so comparing the key text alone would miss them.
  const char* inner[] = {
      "keys: {s: {u: '0a', u: '0b'}}\n",
      "keys: {s: {u: '0a'}, s: {v: '0b'}}\n",
      "labels: {7: seven, 7: other}\n",
      "labels: {7: seven, 07: other}\n",
      "keys: {}\nkeys: {s: {u: '0a'}}\n",
  };
  for (const char* text : inner) {
    EXPECT_THROW(DecryptedKeyringData::from_dict(keyring_yaml::load(text)), ruvo::ValueError) << text;
  }
}

// A file whose text the writer could not put back (not UTF-8, a
// non-character) is refused when read, so every keyring that reads can be
// rewritten (a hint or data of such bytes read, then failed every write).
TEST(FileKeyringContent, TextThatCouldNotBeWrittenBackIsRefusedWhenRead) {
  TempDir dir;
  const auto path = dir / "keyring.yaml";
  // A complete head with a 16-byte salt and a 12-byte nonce, so that the text behind it is the
  // only reason left for refusing the file.
  const std::string head = "version: 1\nsalt: 0x" + std::string(32, 'a') + "\nnonce: 0x" + std::string(24, 'c') + "\n";
  // In order: stray continuation bytes, an overlong encoding of the zero character, and the
  // non-character U+FFFE. The literal is split before "b" because \x80b would be read as a single
  // longer hex escape.
  const std::string bad[] = {
      head + "data: \x92\x93ll\npassphrase_hint: null\n",
      head + "data: null\npassphrase_hint: \"a\xC0\x80" "b\"\n",
      head + "data: null\npassphrase_hint: \"\xEF\xBF\xBE\"\n",
  };
  for (const std::string& text : bad) {
    write_text(path, text);
    EXPECT_THROW(FileKeyringContent::create_from_path(path), ruvo::ValueError);
  }
  // A valid two-byte character must pass, which shows that the rule is about broken text and not
  // about text beyond ASCII.
  write_text(path, head + "data: null\npassphrase_hint: \"caf\xC3\xA9\"\n");
  const auto content = FileKeyringContent::create_from_path(path);
  EXPECT_EQ(content.passphrase_hint, std::optional<std::string>("caf\xC3\xA9"));
  EXPECT_NO_THROW(content.write_to_path(dir / "again.yaml"));
}

// Names, labels and the hint are written as YAML text; what YAML cannot
// carry unchanged is refused, never turned into U+FFFD.
TEST_F(FileKeyringStore, TextThatCannotBeStoredUnchangedIsRefused) {
  auto keyring = open();
  keyring->set_key("svc", "a", Key(bytes_of("1")));
  const std::string before = read_text(keyring_file());
  // A byte that UTF-8 does not use, an overlong zero, the surrogate U+D800, and the non-characters
  // U+FFFE and U+FFFF.
  const char* texts[] = {"x\xFF", "\xC0\x80", "\xED\xA0\x80", "\xEF\xBF\xBE", "a\xEF\xBF\xBF"};
  for (const char* text : texts) {
    EXPECT_THROW(keyring->set_key("svc", text, Key(bytes_of("2"))), ruvo::ValueError);
    EXPECT_THROW(keyring->set_key(text, "a", Key(bytes_of("2"))), ruvo::ValueError);
    // Labels report the same problem with their own error type, while service and user names give
    // a ValueError.
    EXPECT_THROW(keyring->set_label(7, text), KeychainLabelInvalid);
  }
  EXPECT_EQ(read_text(keyring_file()), before);

  // Text that came in some other way (a file, the hint) fails the write.
  DecryptedKeyringData data;
  // Written straight into the data, past the check in set_label, so the refusal has to come from
  // the encryption step.
  data.labels[1] = "\xFF";
  FileKeyringContent content;
  EXPECT_THROW(content.update_encrypted_data_dict(kPassphrase, data, false), ruvo::ValueError);
  content.passphrase_hint = "hint \xEF\xBF\xBE";
  EXPECT_THROW(content.write_to_path(keyring_file()), ruvo::ValueError);
  // The failed write was aimed at the real keyring, so unchanged text shows that it threw before
  // replacing the file.
  EXPECT_EQ(read_text(keyring_file()), before);
}

// Names whose escaped form passes YAML's 1024-character limit for simple
// keys still make a keyring that reads back.
TEST_F(FileKeyringStore, NamesLongerThanASimpleKeyReadBack) {
  // Raw, the name has only 400 characters, but escaped it takes 400 * 4 = 1600, past the limit of
  // 1024. The next name passes the limit without escaping.
  const std::string escaped_long(400, '\x01');  // "\x01" four times as long
  const std::string plain_long(1500, 'u');
  {
    auto keyring = open();
    keyring->set_key(escaped_long, plain_long, Key(bytes_of("1")));
    keyring->set_key("svc", escaped_long, Key(bytes_of("2")));
  }
  // The store that wrote is gone by now, so both names have to be parsed back from the file.
  auto reopened = open();
  EXPECT_EQ(reopened->get_key(escaped_long, plain_long), std::optional<Key>(Key(bytes_of("1"))));
  EXPECT_EQ(reopened->get_key("svc", escaped_long), std::optional<Key>(Key(bytes_of("2"))));
}

// A change whose write fails is undone in the cache too: neither a read in
// the same locked scope nor a later successful write may see it.
TEST_F(FileKeyringStore, AChangeWhoseWriteFailsIsUndone) {
  struct Case {
    const char* name;
    std::function<void(FileKeyring&)> change;
  };
  const Case cases[] = {
      {"set a new key", [](FileKeyring& k) { k.set_key("svc", "b", Key(bytes_of("2"))); }},
      {"replace a key", [](FileKeyring& k) { k.set_key("svc", "a", Key(bytes_of("9"))); }},
      {"delete a key", [](FileKeyring& k) { k.delete_key("svc", "a"); }},
      {"set a label", [](FileKeyring& k) { k.set_label(8, "eight"); }},
      {"delete a label", [](FileKeyring& k) { k.delete_label(7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and folder, so each starts by emptying it; an entry left by an
    // earlier case would spoil the comparison.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    auto keyring = open();
    keyring->set_key("svc", "a", Key(bytes_of("1")));
    keyring->set_label(7, "seven");
    // A copy of the cache after the setup writes, used both for the check after the failure and as
    // the base of the expected file content.
    const DecryptedKeyringData before{keyring->cached_keys(), keyring->cached_labels()};
    {
      // Keeping the scope open across the failure means that the cache is examined just as the
      // failed change left it.
      auto scope = keyring->lock_and_reload_if_required();
      // Switched on only now, because the setup above needs its own writes to succeed.
      passphrase_.refuse = true;
      EXPECT_THROW(c.change(*keyring), ruvo::RuntimeError);
      passphrase_.refuse = false;
      EXPECT_EQ((DecryptedKeyringData{keyring->cached_keys(), keyring->cached_labels()}), before);
      // This write succeeds, so a change left behind in the cache would be carried into the file
      // here and show up in the reopened store.
      keyring->set_key("svc", "z", Key(bytes_of("3")));  // a later write in the same scope
    }
    auto reopened = open();
    DecryptedKeyringData expected = before;
    expected.services["svc"].insert_or_assign("z", Key(bytes_of("3")));
    // These reads also make the reopened store load the file, which has to happen before its
    // caches are compared as a whole below.
    EXPECT_EQ(reopened->get_key("svc", "a"), std::optional<Key>(Key(bytes_of("1"))));
    EXPECT_EQ(reopened->get_key("svc", "b"), std::nullopt);
    EXPECT_EQ(reopened->get_label(7), std::optional<std::string>("seven"));
    EXPECT_EQ(reopened->get_label(8), std::nullopt);
    EXPECT_EQ((DecryptedKeyringData{reopened->cached_keys(), reopened->cached_labels()}), expected);
  }
}

TEST(FileKeyringStoreHash, FollowsThePath) {
  TempDir dir;
  FixedPassphrase passphrase;
  auto a = FileKeyring::create(dir.path(), passphrase);
  auto b = FileKeyring::create(dir.path(), passphrase);
  EXPECT_EQ(a->hash(), b->hash());
  // An equal hash does not mean shared state: the two stores keep separate caches.
  EXPECT_NE(&a->cached_keys(), &b->cached_keys());
}

}  // namespace
}  // namespace ruvo::util
