/*
 * Checks the proxy in its local mode, where the same awaitable interface is served by a Keychain
 * in the process and no link is opened. Each operation is awaited on a loop of its own, so the
 * state shared between calls is the wrapped keychain and its keyring. The last test covers the
 * remote mode before start, which must fail its requests and still close.
 */
#include "ruvo/daemon/keychain_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "support/io_test_loop.hpp"

namespace ruvo::daemon {
namespace {

using ruvo::util::bytes_to_mnemonic;

// Runs one awaitable on a loop of its own and gives its result or failure.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  // Exceptions leave with their original type, which the EXPECT_THROW checks and the typed
  // handlers below depend on.
  return quorvex::test::run_alone(std::move(operation));
}

std::string sentence(std::uint8_t fill) { return bytes_to_mnemonic(ruvo::Bytes(16, fill)); }

// The fixture keeps its own pointer to the wrapped keychain, so a test can check that the proxy
// works on that very object.
class LocalKeychainProxy : public ruvo::util::test::SharedKeyringTest {
 protected:
  void SetUp() override {
    SharedKeyringTest::SetUp();
    keychain_ = std::make_shared<Keychain>();
    proxy_ = wrap_local_keychain(keychain_, get_logger("ruvo.daemon.keychain_proxy"));
  }

  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<KeychainProxy> proxy_;
};

// Start and close have nothing to connect or stop here, and the address is empty. Close still sets
// the shut-down state.
TEST_F(LocalKeychainProxy, WrapsWithoutConnectingAndClosesAtOnce) {
  EXPECT_TRUE(proxy_->use_local_keychain());
  EXPECT_EQ(proxy_->uri(), "");
  run(proxy_->start());
  run(proxy_->close());
  EXPECT_TRUE(proxy_->shut_down());
  // A local proxy keeps working after close.
  EXPECT_TRUE(run(proxy_->get_keys()).empty());
}

// The order of the additions matters: the farmer key goes in first, so lookups of the first key,
// or without a fingerprint, resolve to it.
TEST_F(LocalKeychainProxy, KeyOperations) {
  const std::string mnemonic = sentence(0x11);
  const qvrx_rs::PrivateKey added = run(proxy_->add_private_key(mnemonic, "farmer"));
  EXPECT_EQ(added, qvrx_rs::AugSchemeMPL::key_gen(ruvo::util::mnemonic_to_seed(mnemonic)));
  const qvrx_rs::G1Element public_only = qvrx_rs::AugSchemeMPL::key_gen(ruvo::util::mnemonic_to_seed(sentence(0x12))).get_g1();
  const auto bytes = public_only.to_bytes();
  EXPECT_EQ(run(proxy_->add_public_key("0x" + ruvo::util::keyring_yaml::to_hex(bytes))), public_only);

  const std::uint32_t fingerprint = added.get_g1().get_fingerprint();
  EXPECT_EQ(run(proxy_->get_first_private_key()), added);
  // Without a fingerprint the first key is taken.
  EXPECT_EQ(run(proxy_->get_private_key_for_fingerprint(std::nullopt)), added);
  EXPECT_EQ(run(proxy_->get_private_key_for_fingerprint(fingerprint)), added);
  EXPECT_EQ(run(proxy_->get_public_key_for_fingerprint(std::nullopt)), added.get_g1());
  // The public-only key has no private key to give.
  EXPECT_EQ(run(proxy_->get_private_key_for_fingerprint(public_only.get_fingerprint())), std::nullopt);
  EXPECT_EQ(run(proxy_->get_public_key_for_fingerprint(public_only.get_fingerprint())), public_only);
  try {
    // Flipping the lowest bit gives a number that surely differs from the stored fingerprint, for
    // example 10 becomes 11 and 11 becomes 10.
    run(proxy_->get_key_for_fingerprint(fingerprint ^ 1u));
    FAIL() << "no error";
  } catch (const ruvo::util::KeychainKeyNotFound& error) {
    // The local text is the fingerprint asked for; over the link the same exception arrives with
    // an empty text.
    EXPECT_EQ(error.what(), std::to_string(fingerprint ^ 1u));
  }

  const auto pairs = run(proxy_->get_all_private_keys());
  ASSERT_EQ(pairs.size(), 1u);
  // The second member of the pair is the entropy the sentence was made from.
  EXPECT_EQ(pairs[0].second, ruvo::Bytes(16, 0x11));
  EXPECT_EQ(run(proxy_->get_key(fingerprint, true))->label(), "farmer");
  // get_key reports an unknown fingerprint with a different exception type than
  // get_key_for_fingerprint does above.
  EXPECT_THROW(run(proxy_->get_key(fingerprint ^ 1u)), ruvo::util::KeychainFingerprintNotFound);
  EXPECT_EQ(run(proxy_->get_keys()).size(), 2u);

  // Removes the farmer key alone; the public-only one remains until delete_all_keys.
  run(proxy_->delete_key_by_fingerprint(fingerprint));
  EXPECT_EQ(run(proxy_->get_keys()).size(), 1u);
  run(proxy_->delete_all_keys());
  EXPECT_THROW(run(proxy_->get_key_for_fingerprint(std::nullopt)), ruvo::util::KeychainIsEmpty);
}

TEST_F(LocalKeychainProxy, CheckKeysRunsTheInstalledCheckOnTheWrappedKeychain) {
  // No check is installed yet, so the call has to fail and not silently succeed.
  EXPECT_THROW(run(proxy_->check_keys("/some/root")), ruvo::RuntimeError);
  std::filesystem::path seen_root;
  Keychain* seen_keychain = nullptr;
  // The check is set by a free function and so is shared by all proxies. It captures locals of
  // this test by reference and must be removed again before they go out of scope.
  set_check_keys_function([&](const std::filesystem::path& root, Keychain& keychain) {
    seen_root = root;
    seen_keychain = &keychain;
  });
  run(proxy_->check_keys("/some/root"));
  set_check_keys_function({});
  EXPECT_EQ(seen_root, "/some/root");
  // Comparing addresses shows that the check got the wrapped keychain itself and not a copy or a
  // newly made one.
  EXPECT_EQ(seen_keychain, keychain_.get());
}

// Nothing is dialled before start, so the address only selects the remote mode. A request must
// fail at once and not wait for a link, and close must return although there is no loop to end.
TEST(RemoteKeychainProxy, NeverStartedFailsAsNotConnectedAndClosesAtOnce) {
  auto proxy = std::make_shared<KeychainProxy>(get_logger("ruvo.daemon.keychain_proxy"), "wss://localhost:55400");
  EXPECT_FALSE(proxy->use_local_keychain());
  EXPECT_THROW(run(proxy->get_keys()), ruvo::RuntimeError);
  run(proxy->close());
}

}  // namespace
}  // namespace ruvo::daemon
