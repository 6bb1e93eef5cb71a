// Keychain behaviour that needs POSIX facilities to show: file modes, and a
// child process whose file size limit makes a write fail.

#include <gtest/gtest.h>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "support/posix_fixtures.hpp"

namespace ruvo::util {
namespace {

class KeychainFileTest : public test::SharedKeyringTest {
 protected:
  static std::string sentence(std::uint8_t fill) { return bytes_to_mnemonic(ruvo::Bytes(16, fill)); }
  static qvrx_rs::PrivateKey key_of(const std::string& mnemonic) {
    return qvrx_rs::AugSchemeMPL::key_gen(mnemonic_to_seed(mnemonic));
  }
  std::optional<Key> slot(Keychain& keychain, int index) {
    return keychain.keyring_wrapper().get_keyring().get_key(std::string(DEFAULT_SERVICE),
                                                           get_private_key_user(DEFAULT_USER, index));
  }
};

// The keys root is owner-only from the moment it is made (the keyring's
// lock file used to make it first, with the default mode).
TEST_F(KeychainFileTest, ANewKeysRootIsOwnerOnly) {
  const auto root = keys_root_.path() / "new" / "keys";
  KeyringWrapper::set_keys_root_path(root);
  Keychain keychain;
  for (const auto& folder : {root.parent_path(), root}) EXPECT_EQ(quorvex::test::mode_of(folder), 0700u) << folder;
}

// The slot write fails (the file may not grow past the size of a keyring
// that holds the label alone): the label given to the call goes again and
// no key is stored, not even by the write that removes the label.
TEST_F(KeychainFileTest, AFailedSlotWriteLeavesNeitherKeyNorLabel) {
  const std::string mnemonic = sentence(0xb1);
  const std::uint32_t fingerprint = key_of(mnemonic).get_g1().get_fingerprint();
  const int exit_code = quorvex::test::exit_code_in_child([&] {
    Keychain keychain;
    FileKeyring& keyring = keychain.keyring_wrapper().get_keyring();
    keyring.set_label(fingerprint, "lab");
    const auto label_only = std::filesystem::file_size(keyring_file());
    keyring.delete_label(fingerprint);
    if (!quorvex::test::limit_file_size(label_only)) return 4;
    try {
      keychain.add_private_key(mnemonic, "lab");
      return 2;  // reported as success
    } catch (const std::filesystem::filesystem_error&) {
      return 0;
    }
  });
  ASSERT_EQ(exit_code, 0);
  Keychain keychain;
  EXPECT_FALSE(slot(keychain, 0));
  EXPECT_EQ(keychain.keyring_wrapper().get_keyring().get_label(fingerprint), std::nullopt);
  EXPECT_TRUE(keychain.get_keys().empty());
}

}  // namespace
}  // namespace ruvo::util
