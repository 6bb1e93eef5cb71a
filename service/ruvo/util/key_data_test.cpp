/*
 * Checks the key records against two fixed keys: how they are made from entropy, sentences and
 * random bytes, which part a mismatch names when one or two are wrong, and that the binary and
 * JSON forms read back to equal records. The tests share the records behind keys() and only read
 * them, so they do not depend on the order they run in.
 */
#include "ruvo/util/key_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/mnemonic.hpp"
#include "ruvo/util/streamable_errors.hpp"

namespace ruvo::util {
namespace {

// Two fixed keys, made once: every record with secrets derives seeds.
struct Keys {
  // Members are initialized in declaration order, so the sentences must stay above the keys made
  // from them. Sixteen bytes give 12 words: 128 bits plus a 4-bit checksum are 132 bits, 11 per
  // word.
  std::string sentence_a = bytes_to_mnemonic(ruvo::Bytes(16, 0x11));
  std::string sentence_b = bytes_to_mnemonic(ruvo::Bytes(16, 0x22));
  KeyData a = KeyData::from_mnemonic(sentence_a, "A");
  KeyData b = KeyData::from_mnemonic(sentence_b);
};
const Keys& keys() {
  static const Keys k;
  return k;
}

// Exceptions of other types pass through and fail the calling test; a call that throws nothing
// gives a text that equals none of the expected messages.
template <class F>
std::string mismatch_of(F&& f) {
  try {
    f();
  } catch (const KeychainKeyDataMismatch& error) {
    return error.what();
  }
  return "<no mismatch>";
}

TEST(KeyData, FromEntropyAndGenerate) {
  const KeyData& a = keys().a;
  EXPECT_EQ(a.mnemonic().size(), 12u);
  EXPECT_EQ(a.entropy(), ruvo::Bytes(16, 0x11));
  EXPECT_EQ(a.label(), "A");
  EXPECT_EQ(a.public_key(), a.private_key().get_g1());
  EXPECT_EQ(a.fingerprint().value(), a.public_key().get_fingerprint());
  EXPECT_EQ(a.mnemonic_str(), keys().sentence_a);
  // Equality compares the label too, so it has to be given again here.
  EXPECT_EQ(KeyData::from_entropy(ruvo::Bytes(16, 0x11), "A"), a);

  try {
    KeyData::from_entropy(ruvo::Bytes(31, 1));
    FAIL() << "no error";
  } catch (const ruvo::ValueError& error) {
    EXPECT_THAT(error.what(), ::testing::EndsWith("but it is 31."));
  }

  // 32 bytes plus an 8-bit checksum are 264 bits, hence 24 words.
  const KeyData generated = KeyData::generate("fresh");
  EXPECT_EQ(generated.mnemonic().size(), 24u);
  EXPECT_EQ(generated.entropy().size(), 32u);
  EXPECT_EQ(generated.label(), "fresh");
}

TEST(KeyData, WithoutSecretsOnlyTheFingerprintIsChecked) {
  const KeyData& a = keys().a;
  const KeyData public_only(a.fingerprint(), a.public_key(), std::nullopt, std::nullopt);
  EXPECT_THROW(public_only.mnemonic(), KeychainSecretsMissing);
  EXPECT_THROW(public_only.mnemonic_str(), KeychainSecretsMissing);
  EXPECT_THROW(public_only.entropy(), KeychainSecretsMissing);
  EXPECT_THROW(public_only.private_key(), KeychainSecretsMissing);
  // 4 bytes of fingerprint, 48 of public key, and one flag byte each for the absent label and the
  // absent secrets.
  EXPECT_EQ(public_only.to_bytes().size(), 54u);

  const qvrx_rs::uint32 off_by_one(a.fingerprint().value() + 1);
  EXPECT_EQ(mismatch_of([&] { KeyData(off_by_one, a.public_key(), std::nullopt, std::nullopt); }),
            "KeyData mismatch for: fingerprint");
  // Secrets of another key: the public key is named first, even with a wrong fingerprint.
  EXPECT_EQ(mismatch_of([&] { KeyData(off_by_one, a.public_key(), std::nullopt, keys().b.secrets()); }),
            "KeyData mismatch for: public_key");
}

TEST(KeyData, SecretsConstructionChecks) {
  const KeyDataSecrets& a = *keys().a.secrets();
  const KeyDataSecrets& b = *keys().b.secrets();
  try {
    KeyDataSecrets({}, a.entropy(), a.private_key());
    FAIL() << "no error";
  } catch (const KeychainKeyDataMismatch& error) {
    EXPECT_STREQ(error.what(), "KeyData mismatch for: mnemonic");
    try {
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const ruvo::ValueError& cause) {
      EXPECT_STREQ(cause.what(), "Invalid mnemonic length");
    }
  }
  // Each case swaps in a single part of the other key, so the checks before the expected one still
  // pass.
  EXPECT_EQ(mismatch_of([&] { KeyDataSecrets(a.mnemonic(), b.entropy(), a.private_key()); }),
            "KeyData mismatch for: entropy");
  EXPECT_EQ(mismatch_of([&] { KeyDataSecrets(a.mnemonic(), a.entropy(), b.private_key()); }),
            "KeyData mismatch for: private_key");
}

TEST(KeyData, AbbreviatedWordsStayAbbreviated) {
  std::string short_sentence;
  for (const auto& word : keys().a.mnemonic()) short_sentence += (short_sentence.empty() ? "" : " ") + word.substr(0, 4);
  const KeyDataSecrets secrets = KeyDataSecrets::from_mnemonic(short_sentence);
  EXPECT_EQ(secrets.mnemonic_str(), short_sentence);
  EXPECT_EQ(secrets.entropy(), keys().a.entropy());
  EXPECT_EQ(secrets.private_key(), keys().a.private_key());
  // Same entropy and private key, yet unequal: the word lists are compared as written.
  EXPECT_FALSE(secrets == *keys().a.secrets());
}

TEST(KeyData, BinaryAndJsonFormsRoundTrip) {
  const KeyData& a = keys().a;
  const std::vector<KeyData> records = {
      a,
      KeyData(a.fingerprint(), a.public_key(), std::nullopt, std::nullopt),
      KeyData(a.fingerprint(), a.public_key(), "label only", std::nullopt),
      KeyData(keys().b.fingerprint(), keys().b.public_key(), std::nullopt, keys().b.secrets()),
  };
  for (const KeyData& record : records) {
    EXPECT_EQ(KeyData::from_bytes(record.to_bytes()), record);
    // Going through text also turns the ordered_json that is written into the plain json that
    // from_json_dict takes.
    const nlohmann::json json = nlohmann::json::parse(record.to_json_dict().dump());
    EXPECT_EQ(KeyData::from_json_dict(json), record);
  }
  // Layout: fingerprint, public key, label flag and text, secrets flag ...
  const ruvo::Bytes bytes = a.to_bytes();
  // The label flag follows 4 + 48 bytes. Bytes 53 to 56 are the label's big-endian length, 57 its
  // only character, so the secrets flag lands on 58.
  EXPECT_EQ(bytes[52], 1);  // label present
  EXPECT_EQ(bytes[53], 0);
  EXPECT_EQ(bytes[56], 1);  // length of "A"
  EXPECT_EQ(bytes[57], 'A');
  EXPECT_EQ(bytes[58], 1);  // secrets present

  nlohmann::json json = nlohmann::json::parse(a.to_json_dict().dump());
  EXPECT_EQ(json["secrets"]["entropy"], "0x" + std::string(32, '1'));
  // Flipping the lowest bit is sure to change the value and keeps it within 32 bits.
  json["fingerprint"] = a.fingerprint().value() ^ 1;
  EXPECT_EQ(mismatch_of([&] { KeyData::from_json_dict(json); }), "KeyData mismatch for: fingerprint");
  // The fingerprint is still wrong here, so this also shows that a missing member is reported
  // before the construction check runs.
  json.erase("label");
  EXPECT_THROW(KeyData::from_json_dict(json), ParameterMissingError);
}

}  // namespace
}  // namespace ruvo::util
