/*
 * Runs Keychain against a real keyring file in a temporary keys root, while the fixture stands in
 * for the console and the credential store. Keys come from sentences of one repeated byte, so a
 * test can derive the expected key itself with key_of and compare. Results are checked from two
 * sides: through Keychain's own listings and through the raw entries of the FileKeyring below it.
 * Where a test needs a state that adding would refuse, such as a duplicate or damaged bytes, it
 * writes the slots directly. Keychains are made inside the test bodies because SetUp must
 * configure the shared wrapper first.
 */
#include "ruvo/util/keychain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/util/bech32m.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/util/keyring_yaml.hpp"

namespace ruvo::util {
namespace {

// Sentences of fixed entropy: 12 words (16 bytes) and 24 words (32 bytes).
std::string sentence(std::uint8_t fill, std::size_t bytes = 16) { return bytes_to_mnemonic(ruvo::Bytes(bytes, fill)); }

// Derives the key without the keychain, so comparing it with what add_private_key returns checks
// the derivation and not only the storage.
qvrx_rs::PrivateKey key_of(const std::string& mnemonic) {
  return qvrx_rs::AugSchemeMPL::key_gen(mnemonic_to_seed(mnemonic));
}

// Gives the 48 key bytes as 96 bare hex digits; callers put 0x or 0X in front where a test needs a
// prefix.
std::string hex_of(const qvrx_rs::G1Element& public_key) {
  const auto bytes = public_key.to_bytes();
  return keyring_yaml::to_hex(bytes);
}

// Adds raw access to single slots. slot() reads the entry under the default service and user names
// and skips Keychain's parsing, so a test can see the stored length or that an entry is missing.
class KeychainTest : public test::SharedKeyringTest {
 protected:
  std::string slot_user(int index) const { return get_private_key_user(DEFAULT_USER, index); }
  std::optional<Key> slot(Keychain& keychain, int index) {
    return keychain.keyring_wrapper().get_keyring().get_key(std::string(DEFAULT_SERVICE), slot_user(index));
  }
};

// The names are spelled out as literals because keyring entries are looked up by them: a changed
// name would leave existing entries unreachable.
TEST_F(KeychainTest, NamesAndTheKeyringFileOnConstruction) {
  EXPECT_EQ(default_keychain_user(), "user-ruvo-1.8");
  EXPECT_EQ(default_keychain_service(), "ruvo-user-ruvo-1.8");
  EXPECT_EQ(get_private_key_user("u", 7), "wallet-u-7");
  // SetUp only configures the root. Without this check the one after construction could pass on a
  // file that was already there.
  EXPECT_FALSE(std::filesystem::exists(keyring_file()));
  Keychain keychain;
  // Making a keychain opens the keyring, writing an empty one.
  EXPECT_TRUE(std::filesystem::exists(keyring_file()));
  EXPECT_EQ(keychain.user(), DEFAULT_USER);
  EXPECT_EQ(keychain.service(), DEFAULT_SERVICE);
}

// With no keys the optional getters give nothing and the listings are empty, while get_key throws.
// Deleting by fingerprint reports 0, and deleting everything or an empty list is no error.
TEST_F(KeychainTest, AnEmptyKeyring) {
  Keychain keychain;
  EXPECT_FALSE(keychain.get_first_private_key());
  EXPECT_FALSE(keychain.get_private_key_by_fingerprint(1));
  EXPECT_FALSE(keychain.get_first_public_key());
  EXPECT_TRUE(keychain.get_all_private_keys().empty());
  EXPECT_TRUE(keychain.get_keys().empty());
  EXPECT_TRUE(keychain.get_all_public_keys().empty());
  EXPECT_THROW(keychain.get_key(1), KeychainFingerprintNotFound);
  EXPECT_EQ(keychain.delete_key_by_fingerprint(1), 0);
  keychain.delete_all_keys();
  keychain.delete_keys({});
  try {
    // Naming a key that is not stored is an error, unlike the empty list above; the message counts
    // the requested keys that were not found, here 1 of 1.
    keychain.delete_keys({{key_of(sentence(1)), ruvo::Bytes(16, 1)}});
    FAIL() << "no error";
  } catch (const ruvo::ValueError& error) {
    EXPECT_STREQ(error.what(), "1 keys could not be found for deletion");
  }
}

TEST_F(KeychainTest, PrivateKeysInSlotsWithHolesRefilled) {
  Keychain keychain;
  const std::string twelve = sentence(0x31);
  const std::string twenty_four = sentence(0x32, 32);
  const qvrx_rs::PrivateKey first = keychain.add_private_key(twelve, "first");
  EXPECT_EQ(first, key_of(twelve));
  // A private key's secret is the 48-byte public key plus its entropy: 48 + 16 = 64 for twelve
  // words, and 48 + 32 = 80 for twenty-four.
  EXPECT_EQ(slot(keychain, 0)->secret().size(), 64u);
  const qvrx_rs::PrivateKey second = keychain.add_private_key(twenty_four);
  EXPECT_EQ(slot(keychain, 1)->secret().size(), 80u);
  const qvrx_rs::PrivateKey third = keychain.add_private_key(sentence(0x33));

  const auto all = keychain.get_all_private_keys();
  ASSERT_EQ(all.size(), 3u);
  // Listings follow slot order, so the second key added is at index 1, and its entropy comes back
  // as the 32 bytes it was made from.
  EXPECT_EQ(all[1], PrivateKeyWithEntropy(second, ruvo::Bytes(32, 0x32)));
  const KeyData record = keychain.get_key(first.get_g1().get_fingerprint(), true);
  EXPECT_EQ(record.label(), "first");
  EXPECT_EQ(record.entropy(), ruvo::Bytes(16, 0x31));
  // Secrets are left out unless the second argument asks for them.
  EXPECT_FALSE(keychain.get_key(first.get_g1().get_fingerprint()).secrets());
  EXPECT_EQ(keychain.get_first_public_key(), first.get_g1());
  EXPECT_EQ(keychain.get_private_key_by_fingerprint(third.get_g1().get_fingerprint())->first, third);

  // Delete the middle key: listings skip the hole and the next add fills it.
  EXPECT_EQ(keychain.delete_key_by_fingerprint(second.get_g1().get_fingerprint()), 1);
  EXPECT_FALSE(slot(keychain, 1));
  // The free slot 1 is taken before slot 3, so the listing below runs first, refill, third and not
  // in the order of adding.
  const qvrx_rs::PrivateKey refill = keychain.add_private_key(sentence(0x34));
  EXPECT_TRUE(slot(keychain, 1));
  const auto keys = keychain.get_keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].public_key(), first.get_g1());
  EXPECT_EQ(keys[1].public_key(), refill.get_g1());
  EXPECT_EQ(keys[2].public_key(), third.get_g1());

  // Another keychain with the same names sees the same keys; other names see none.
  EXPECT_EQ(Keychain().get_keys().size(), 3u);
  Keychain other("someone", "another-service");
  EXPECT_TRUE(other.get_keys().empty());
  // The same sentence is accepted although the default names already hold it: the duplicate check
  // covers only the slots under a keychain's own names.
  other.add_private_key(twelve);
  EXPECT_TRUE(keychain.keyring_wrapper().get_keyring().get_key("another-service", "wallet-someone-0"));
}

TEST_F(KeychainTest, PublicOnlyKeysInEveryTextForm) {
  Keychain keychain;
  const qvrx_rs::PrivateKey stored_private = keychain.add_private_key(sentence(0x41));
  const qvrx_rs::G1Element a = key_of(sentence(0x42)).get_g1();
  const qvrx_rs::G1Element b = key_of(sentence(0x43)).get_g1();
  const qvrx_rs::G1Element c = key_of(sentence(0x44)).get_g1();

  EXPECT_EQ(keychain.add_public_key(hex_of(a)), a);
  EXPECT_EQ(keychain.add_public_key("0x" + hex_of(b)), b);
  const auto bytes = c.to_bytes();
  // Bech32 carries 5-bit groups: 48 bytes are 384 bits, which need 77 groups, the last one padded
  // with a single bit.
  const std::string bech = bech32_encode("bls1238", convertbits(bytes, 8, 5, true));
  EXPECT_EQ(keychain.add_public_key(bech), c);
  // A public-only slot holds the 48 key bytes and no entropy. It is slot 1 because the private key
  // took slot 0.
  EXPECT_EQ(slot(keychain, 1)->secret().size(), 48u);

  // Once stored in one form, another form (or the private key's public key) is a duplicate.
  EXPECT_THROW(keychain.add_public_key("0X" + hex_of(a)), KeychainFingerprintExists);
  EXPECT_THROW(keychain.add_public_key(hex_of(stored_private.get_g1())), KeychainFingerprintExists);
  // The private key of a stored public-only key is refused as well; adding it does not turn the
  // existing slot into a private one.
  EXPECT_THROW(keychain.add_private_key(sentence(0x42)), KeychainFingerprintExists);
  // The error type depends on the form: damaged bech32 text gives AssertionFailure, bad hex gives
  // ValueError.
  EXPECT_THROW(keychain.add_public_key("bls1238notvalid"), ruvo::AssertionFailure);
  EXPECT_THROW(keychain.add_public_key("zz"), ruvo::ValueError);
  // Two digits fewer is still valid hex but only 47 bytes, so this exercises the length and not
  // the digits.
  EXPECT_THROW(keychain.add_public_key(hex_of(a).substr(2)), ruvo::ValueError);

  // Public-only keys list without secrets and are skipped by the private getters.
  const auto keys = keychain.get_keys(true);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_TRUE(keys[0].secrets());
  EXPECT_FALSE(keys[1].secrets());
  EXPECT_EQ(keychain.get_all_private_keys().size(), 1u);
  EXPECT_EQ(keychain.get_all_public_keys().size(), 4u);
  EXPECT_EQ(keychain.get_first_public_key(), stored_private.get_g1());
  // Three public-only keys remain after this, yet get_first_public_key finds nothing: it considers
  // only slots that hold a private key.
  keychain.delete_key_by_fingerprint(stored_private.get_g1().get_fingerprint());
  EXPECT_FALSE(keychain.get_first_public_key());
}

TEST_F(KeychainTest, LabelsOnAddAndAfter) {
  Keychain keychain;
  const qvrx_rs::PrivateKey first = keychain.add_private_key(sentence(0x51), "main");
  EXPECT_THROW(keychain.add_private_key(sentence(0x52), "main"), KeychainLabelExists);
  EXPECT_THROW(keychain.add_private_key(sentence(0x52), " padded"), KeychainLabelInvalid);
  // Both refused adds must stop before a key is stored, otherwise a key would be left behind
  // without the label it was given.
  EXPECT_FALSE(slot(keychain, 1));
  EXPECT_THROW(keychain.set_label(12345, "nobody"), KeychainFingerprintNotFound);
  // The keyring is asked directly because get_key would throw for this fingerprint whether or not
  // a label had been written.
  EXPECT_FALSE(keychain.keyring_wrapper().get_keyring().get_label(12345));

  const std::uint32_t fingerprint = first.get_g1().get_fingerprint();
  keychain.set_label(fingerprint, "renamed");
  EXPECT_EQ(keychain.get_key(fingerprint).label(), "renamed");
  keychain.delete_label(fingerprint);
  EXPECT_EQ(keychain.get_key(fingerprint).label(), std::nullopt);
  // Deleting a label that is already gone throws KeychainFingerprintNotFound even though the key
  // itself is still stored.
  EXPECT_THROW(keychain.delete_label(fingerprint), KeychainFingerprintNotFound);
}

TEST_F(KeychainTest, OneFingerprintInTwoSlots) {
  Keychain keychain;
  const qvrx_rs::PrivateKey key = keychain.add_private_key(sentence(0x61), "twice");
  // The same key written into slot 2 by hand (another writer).
  FileKeyring& keyring = keychain.keyring_wrapper().get_keyring();
  // Writing through the keyring avoids the duplicate check in add_private_key. Slot 1 stays empty,
  // so the two copies also have a hole between them.
  keyring.set_key(std::string(DEFAULT_SERVICE), slot_user(2), *slot(keychain, 0));
  const auto keys = keychain.get_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keychain.get_key(key.get_g1().get_fingerprint()).public_key(), key.get_g1());

  // The key is named twice, once for each slot. Both copies must go without either entry being
  // reported as not found, and their shared label goes too.
  keychain.delete_keys({{key, ruvo::Bytes(16, 0x61)}, {key, ruvo::Bytes(16, 0x61)}});
  EXPECT_TRUE(keychain.get_keys().empty());
  EXPECT_FALSE(keyring.get_label(key.get_g1().get_fingerprint()));
}

TEST_F(KeychainTest, DeleteAllKeys) {
  Keychain keychain;
  keychain.add_private_key(sentence(0x71));
  keychain.add_public_key(hex_of(key_of(sentence(0x72)).get_g1()), "pub");
  keychain.delete_all_keys();
  EXPECT_TRUE(keychain.get_keys().empty());
  EXPECT_TRUE(keychain.keyring_wrapper().get_keyring().cached_labels().empty());
}

TEST_F(KeychainTest, AddingIsRefusedWhenEverySlotIsTaken) {
  Keychain keychain;
  const qvrx_rs::G1Element filler = key_of(sentence(0x81)).get_g1();
  const auto filler_bytes = filler.to_bytes();
  FileKeyring& keyring = keychain.keyring_wrapper().get_keyring();
  {
    // Fill all slots in one write.
    auto scope = keyring.lock_and_reload_if_required();
    // Indices run from 0 to 100. One public key can fill them all because only occupancy matters
    // here and nothing lists the keys.
    for (int index = 0; index < MAX_KEYS; ++index) {
      keyring.cached_keys()[std::string(DEFAULT_SERVICE)].insert_or_assign(
          slot_user(index), Key(ruvo::Bytes(filler_bytes.begin(), filler_bytes.end())));
    }
    // The entries reach the file only with this call, which must come while scope still holds the
    // lock.
    keyring.write_keyring();
  }
  // Taken so that the refused add can be shown to leave the file content unchanged, not merely to
  // report an error.
  const FileKeyringContent before = FileKeyringContent::create_from_path(keyring_file());
  try {
    // This key differs from the filler, so the refusal comes from the lack of a slot and not from
    // the duplicate check.
    keychain.add_private_key(sentence(0x82));
    FAIL() << "no error";
  } catch (const KeychainException& error) {
    EXPECT_STREQ(error.what(), "all 101 key slots are in use");
  }
  EXPECT_FALSE(keyring.get_key(std::string(DEFAULT_SERVICE), slot_user(MAX_KEYS)));
  EXPECT_EQ(FileKeyringContent::create_from_path(keyring_file()), before);
}

TEST_F(KeychainTest, DamagedSlotsFailEveryReader) {
  Keychain keychain;
  // 48 bytes is the right length for a public key, but these do not parse as one, so the failure
  // comes from the content.
  keychain.keyring_wrapper().get_keyring().set_key(std::string(DEFAULT_SERVICE), slot_user(0),
                                                    Key(ruvo::Bytes(48, 0xff)));
  EXPECT_THROW(keychain.get_keys(), ruvo::ValueError);
  EXPECT_THROW(keychain.add_private_key(sentence(0x91)), ruvo::ValueError);
  // An empty secret is an empty slot.
  keychain.keyring_wrapper().get_keyring().set_key(std::string(DEFAULT_SERVICE), slot_user(0), Key(ruvo::Bytes{}));
  EXPECT_TRUE(keychain.get_keys().empty());
  // The entry with the empty secret counts as free and is overwritten, so the key lands in slot 0.
  keychain.add_private_key(sentence(0x91));
  EXPECT_EQ(slot(keychain, 0)->secret().size(), 64u);
}

TEST_F(KeychainTest, MasterPassphraseThroughTheKeychain) {
  Keychain keychain;
  keychain.add_private_key(sentence(0xa1));
  EXPECT_TRUE(Keychain::has_master_passphrase());  // the default one
  Keychain::set_master_passphrase(std::string(BUILT_IN_DEFAULT_PASSPHRASE), "my master passphrase", "hint", true);
  EXPECT_EQ(Keychain::get_master_passphrase_hint(), "hint");
  EXPECT_TRUE(Keychain::master_passphrase_is_valid("my master passphrase"));
  EXPECT_EQ(Keychain::get_cached_master_passphrase(), "my master passphrase");
  Keychain::set_master_passphrase_hint("my master passphrase", std::nullopt);
  EXPECT_EQ(Keychain::get_master_passphrase_hint(), std::nullopt);
  // The store must be empty for the next part: a copy left there would become the new wrapper's
  // first cached passphrase and no prompt would follow.
  EXPECT_EQ(store_.stored(std::string(MASTER_PASSPHRASE_SERVICE_NAME), std::string(MASTER_PASSPHRASE_USER_NAME)),
            std::nullopt);
  EXPECT_EQ(keychain.get_all_private_keys().size(), 1u);

  // Another process (a fresh wrapper) must be told the passphrase.
  KeyringWrapper::cleanup_shared_instance();
  typed_ = {"my master passphrase"};
  Keychain later;
  EXPECT_EQ(later.get_all_private_keys().size(), 1u);
  // The new wrapper starts from the default passphrase, which no longer opens the file, so it is
  // dropped and the console asked once.
  EXPECT_EQ(prompts_, 1);
  Keychain::remove_master_passphrase("my master passphrase");
  // Removal encrypts with the default setting in force, so this holds while
  // RUVO_KEYRING_DEFAULT_PASSPHRASE is not set for the test run.
  EXPECT_TRUE(Keychain::master_passphrase_is_valid(std::string(BUILT_IN_DEFAULT_PASSPHRASE)));
}

}  // namespace
}  // namespace ruvo::util
