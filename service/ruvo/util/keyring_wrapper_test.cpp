/*
 * Checks the shared KeyringWrapper, passphrase prompting and the Keychain's rules against a
 * keyring file, with a scripted credential store and prompt. A test mostly creates the shared
 * instance, stores a key so that there is something to decrypt, changes a passphrase, then
 * inspects file, store and cache. The cache is a pair: the passphrase, if there is one, and
 * whether it has been validated. The instance reads its starting passphrase and root path when it
 * is created, so settings meant for it come first or follow a cleanup.
 */
#include "ruvo/util/keyring_wrapper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/util/keychain.hpp"
#include "ruvo/util/keychain_test_support.hpp"

namespace ruvo::util {
namespace {

// The wrapper looks up its saved passphrase under these two names, so a test can plant or inspect
// that entry directly in store_.
const std::string kService(MASTER_PASSPHRASE_SERVICE_NAME);
const std::string kUser(MASTER_PASSPHRASE_USER_NAME);

class KeyringWrapperTest : public test::SharedKeyringTest {
 protected:
  // A keyring that holds one key, encrypted with the default passphrase.
  std::shared_ptr<KeyringWrapper> wrapper_with_content() {
    // A new instance caches the default passphrase when the store holds none, so set_key below can
    // encrypt without prompting. A test that wants another default has to set it before calling
    // this.
    auto wrapper = KeyringWrapper::get_shared_instance();
    wrapper->get_keyring().set_key("svc", "u", Key(ruvo::Bytes{1, 2, 3}));
    return wrapper;
  }
};

TEST_F(KeyringWrapperTest, SharedInstanceLifecycle) {
  // With false the call only looks up: it creates neither an instance nor the keyring file.
  EXPECT_EQ(KeyringWrapper::get_shared_instance(false), nullptr);
  EXPECT_FALSE(std::filesystem::exists(keyring_file()));
  auto first = KeyringWrapper::get_shared_instance();
  EXPECT_TRUE(std::filesystem::exists(keyring_file()));
  EXPECT_EQ(KeyringWrapper::get_shared_instance(false), first);
  EXPECT_EQ(KeyringWrapper::get_shared_instance(), first);

  quorvex::test::TempDir other_root;
  // A new root path leaves the living instance alone; it takes effect when the next one is
  // created, which is why the cleanup follows.
  KeyringWrapper::set_keys_root_path(other_root.path());
  EXPECT_EQ(KeyringWrapper::get_shared_instance()->keys_root_path(), keys_root_.path());
  KeyringWrapper::cleanup_shared_instance();
  auto second = KeyringWrapper::get_shared_instance();
  // first still owns the old object here, so the new one cannot reuse its address and the
  // comparison is reliable.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->keys_root_path(), other_root.path());
  KeyringWrapper::cleanup_shared_instance();
}

TEST_F(KeyringWrapperTest, InitialCachedPassphrase) {
  {
    auto wrapper = KeyringWrapper::get_shared_instance();
    // The default is only assumed at this point, hence the false flag: nothing has been decrypted
    // with it yet.
    EXPECT_EQ(wrapper->get_cached_master_passphrase(),
              std::make_pair(std::optional<std::string>(std::string(BUILT_IN_DEFAULT_PASSPHRASE)), false));
    EXPECT_FALSE(wrapper->has_master_passphrase());
    // An empty keyring has nothing to decrypt, so no passphrase can be proved wrong.
    EXPECT_TRUE(wrapper->master_passphrase_is_valid("anything"));
  }
  KeyringWrapper::cleanup_shared_instance();
  // The store is consulted during creation, so the entry has to be planted between the cleanup and
  // the next get_shared_instance.
  store_.handle()->set_password(kService, kUser, "stored passphrase");
  auto wrapper = KeyringWrapper::get_shared_instance();
  EXPECT_EQ(wrapper->get_cached_master_passphrase().first, "stored passphrase");
  EXPECT_FALSE(wrapper->get_cached_master_passphrase().second);
  // An empty text counts as no cached passphrase, just like nullopt below.
  wrapper->set_cached_master_passphrase("");
  EXPECT_FALSE(wrapper->has_cached_master_passphrase());
  wrapper->set_cached_master_passphrase(std::nullopt);
  EXPECT_FALSE(wrapper->has_cached_master_passphrase());
}

TEST_F(KeyringWrapperTest, DefaultPassphraseIsASetting) {
  EXPECT_EQ(DEFAULT_PASSPHRASE_IF_NO_MASTER_PASSPHRASE(), BUILT_IN_DEFAULT_PASSPHRASE);
  // Set before the wrapper exists, so that the key is encrypted under this passphrase and the
  // built-in one fails to open the file.
  set_default_passphrase_if_no_master_passphrase("site passphrase");
  auto wrapper = wrapper_with_content();
  EXPECT_TRUE(wrapper->master_passphrase_is_valid("site passphrase"));
  EXPECT_FALSE(wrapper->master_passphrase_is_valid(std::string(BUILT_IN_DEFAULT_PASSPHRASE)));
  set_default_passphrase_if_no_master_passphrase(std::nullopt);
  EXPECT_EQ(DEFAULT_PASSPHRASE_IF_NO_MASTER_PASSPHRASE(), BUILT_IN_DEFAULT_PASSPHRASE);
}

TEST_F(KeyringWrapperTest, SetChangeAndRemoveTheMasterPassphrase) {
  auto wrapper = wrapper_with_content();
  const std::string default_passphrase(BUILT_IN_DEFAULT_PASSPHRASE);
  // A snapshot of the whole file content; comparing against it shows that a refused change wrote
  // nothing.
  const auto before = FileKeyringContent::create_from_path(keyring_file());

  EXPECT_THROW(wrapper->set_master_passphrase("wrong current", "new passphrase"), KeychainCurrentPassphraseIsInvalid);
  EXPECT_EQ(FileKeyringContent::create_from_path(keyring_file()), before);
  EXPECT_EQ(wrapper->get_cached_master_passphrase().first, default_passphrase);

  MasterPassphraseOptions options;
  options.passphrase_hint = "a hint";
  options.save_passphrase = true;
  // The current passphrase is right, so the content is encrypted again under the new one with a
  // fresh salt, and the two options put the hint in the file and a copy in the credential store.
  wrapper->set_master_passphrase(default_passphrase, "new passphrase", options);
  const auto after = FileKeyringContent::create_from_path(keyring_file());
  EXPECT_NE(after.salt, before.salt);
  EXPECT_EQ(after.passphrase_hint, "a hint");
  EXPECT_TRUE(wrapper->master_passphrase_is_valid("new passphrase", true));
  EXPECT_FALSE(wrapper->master_passphrase_is_valid(default_passphrase));
  // The flag is true because the change itself established that the new passphrase fits, so later
  // callers need not check it again.
  EXPECT_EQ(wrapper->get_cached_master_passphrase(), std::make_pair(std::optional<std::string>("new passphrase"), true));
  EXPECT_EQ(store_.stored(kService, kUser), "new passphrase");
  EXPECT_EQ(wrapper->get_keyring().get_key("svc", "u"), Key(ruvo::Bytes{1, 2, 3}));

  // Removal goes back to the default passphrase rather than to no encryption, and takes the hint
  // and the saved copy with it.
  wrapper->remove_master_passphrase("new passphrase");
  EXPECT_TRUE(wrapper->master_passphrase_is_valid(default_passphrase, true));
  EXPECT_EQ(wrapper->get_master_passphrase_hint(), std::nullopt);
  EXPECT_EQ(store_.stored(kService, kUser), std::nullopt);
  EXPECT_EQ(wrapper->get_cached_master_passphrase(), std::make_pair(std::optional<std::string>(default_passphrase), true));
  // Without a saved copy the removal is no error either.
  wrapper->remove_master_passphrase_from_credential_store();
}

TEST_F(KeyringWrapperTest, AFailedChangeRestoresTheEarlierState) {
  auto wrapper = wrapper_with_content();
  const auto cache_before = wrapper->get_cached_master_passphrase();
  const auto file_before = FileKeyringContent::create_from_path(keyring_file());
  // No current passphrase: the load decrypts with the new one, which does not open the file.
  MasterPassphraseOptions options;
  options.passphrase_hint = "never stored";
  EXPECT_THROW(wrapper->set_master_passphrase(std::nullopt, "another passphrase", options), KeyringAuthenticationError);
  // The new passphrase was already in use for the load when it failed, so the cache has to be put
  // back along with the hint and the file.
  EXPECT_EQ(wrapper->get_cached_master_passphrase(), cache_before);
  EXPECT_EQ(wrapper->get_master_passphrase_hint(), std::nullopt);
  EXPECT_EQ(FileKeyringContent::create_from_path(keyring_file()), file_before);
  // Reading the key shows that the restored cache still opens the file.
  EXPECT_EQ(wrapper->get_keyring().get_key("svc", "u"), Key(ruvo::Bytes{1, 2, 3}));
}

TEST_F(KeyringWrapperTest, CredentialStoreErrors) {
  // An error text with this Keychain code is downgraded to a warning on reading and ignored on
  // saving, so the wrapper falls back to the default passphrase. Other store errors, as below,
  // reach the caller as PassphraseStoreError.
  store_.fail_with("SecKeychainSearchCopyNext -25308");
  auto wrapper = KeyringWrapper::get_shared_instance();
  EXPECT_EQ(wrapper->get_cached_master_passphrase().first, BUILT_IN_DEFAULT_PASSPHRASE);
  EXPECT_THAT(output_, ::testing::HasSubstr("WARNING: Unable to access the macOS Keychain (-25308"));
  wrapper->save_master_passphrase_to_credential_store("x");
  store_.fail_with("the store refused");
  EXPECT_THROW(wrapper->save_master_passphrase_to_credential_store("x"), PassphraseStoreError);
  EXPECT_THROW(wrapper->get_master_passphrase_from_credential_store(), PassphraseStoreError);
  KeyringWrapper::cleanup_shared_instance();
  // Creation reads the store, so its failure surfaces here; the cleanup is needed because an
  // existing instance would simply be returned.
  EXPECT_THROW(KeyringWrapper::get_shared_instance(), PassphraseStoreError);
  store_.fail_with(std::nullopt);
}

TEST_F(KeyringWrapperTest, ObtainCurrentPassphraseFromCacheOrPrompt) {
  auto wrapper = wrapper_with_content();
  const std::string right(BUILT_IN_DEFAULT_PASSPHRASE);

  // An unconfirmed right passphrase is checked once and marked validated.
  EXPECT_EQ(obtain_current_passphrase(DEFAULT_PASSPHRASE_PROMPT, true), right);
  EXPECT_EQ(wrapper->get_cached_master_passphrase(), std::make_pair(std::optional<std::string>(right), true));
  EXPECT_EQ(prompts_, 0);

  // A wrong cached one is dropped and the user is asked; three wrong answers end it.
  wrapper->set_cached_master_passphrase("wrong");
  // Each prompt consumes one of these answers.
  typed_ = {"bad 1", "bad 2", "bad 3"};
  EXPECT_THROW(obtain_current_passphrase(DEFAULT_PASSPHRASE_PROMPT, true), KeychainMaxUnlockAttempts);
  EXPECT_EQ(prompts_, 3);
  // A pause follows each wrong typed answer. The wrong cached passphrase costs neither a prompt
  // nor a pause, so there are three of each and not four.
  EXPECT_EQ(sleeps_, (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(output_, std::string(DEFAULT_PASSPHRASE_PROMPT) + "Incorrect passphrase\n\n" +
                         std::string(DEFAULT_PASSPHRASE_PROMPT) + "Incorrect passphrase\n\n" +
                         std::string(DEFAULT_PASSPHRASE_PROMPT) + "Incorrect passphrase\n\n");
  EXPECT_EQ(wrapper->get_cached_master_passphrase().first, std::nullopt);

  // Right on the third try; cached only when the cache is in use.
  typed_ = {"bad", "worse", right};
  // With false the accepted answer stays out of the cache, so the next call has to prompt again
  // even though it passes true.
  EXPECT_EQ(obtain_current_passphrase(DEFAULT_PASSPHRASE_PROMPT, false), right);
  EXPECT_EQ(wrapper->get_cached_master_passphrase().first, std::nullopt);
  typed_ = {right};
  EXPECT_EQ(obtain_current_passphrase(DEFAULT_PASSPHRASE_PROMPT, true), right);
  EXPECT_EQ(wrapper->get_cached_master_passphrase().second, true);

  // A validated cached passphrase is returned without any check.
  wrapper->set_cached_master_passphrase("trusted", true);
  // This text does not open the file, so getting it back shows that the validated flag alone
  // decides.
  EXPECT_EQ(obtain_current_passphrase(DEFAULT_PASSPHRASE_PROMPT, true), "trusted");

  // At the end of input the prompt fails instead of taking an empty passphrase.
  typed_.clear();
  try {
    // The cache still holds a validated passphrase; passing false bypasses it, which is what makes
    // this call reach the empty prompt.
    obtain_current_passphrase(DEFAULT_PASSPHRASE_PROMPT, false);
    FAIL() << "no error";
  } catch (const KeychainException& error) {
    EXPECT_STREQ(error.what(), "no passphrase given: the input has ended");
  }
}

TEST_F(KeyringWrapperTest, PassphraseRulesAndLockState) {
  EXPECT_TRUE(Keychain::passphrase_is_optional());
  EXPECT_EQ(Keychain::minimum_passphrase_length(), 8);
  struct Case {
    std::optional<std::string> passphrase;
    bool meets;
  };
  // Length is counted in characters, not bytes: eight two-byte characters (16 bytes) pass, while
  // seven of them (14 bytes) fail although they exceed eight bytes. Nullopt and the empty text
  // pass because a passphrase is optional.
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"", true},
                                         {"1234567", false},
                                         {"12345678", true},
                                         {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
                                         {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false}}) {
    EXPECT_EQ(Keychain::passphrase_meets_requirements(c.passphrase), c.meets) << c.passphrase.value_or("<none>");
  }

  auto wrapper = KeyringWrapper::get_shared_instance();
  wrapper->set_cached_master_passphrase(std::nullopt);
  EXPECT_FALSE(Keychain::is_keyring_locked());  // no content yet
  wrapper->set_cached_master_passphrase(std::string(BUILT_IN_DEFAULT_PASSPHRASE));
  // Locking only has a meaning once there is content, so a key is stored while the cached
  // passphrase is right.
  wrapper->get_keyring().set_key("svc", "u", Key(ruvo::Bytes{1}));
  EXPECT_FALSE(Keychain::is_keyring_locked());
  wrapper->set_cached_master_passphrase("wrong");
  // Content exists and the cached passphrase does not open it, which counts as locked, as does
  // having none cached.
  EXPECT_TRUE(Keychain::is_keyring_locked());
  wrapper->set_cached_master_passphrase(std::nullopt);
  EXPECT_TRUE(Keychain::is_keyring_locked());
  // Asking for the lock state never prompts the user.
  EXPECT_EQ(prompts_, 0);
}

}  // namespace
}  // namespace ruvo::util
