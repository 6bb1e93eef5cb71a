/*
 * Tests key resolution from the arguments to the finished PlotKeys or the error text. Most tests
 * go through the fixture's resolve, which runs resolve_plot_keys to its end on a test loop;
 * ResolvesOnce keeps a resolver of its own to call it twice. Expected values are derived
 * separately from the master keys that add_key returns, or are the fixture's fixed public keys.
 * The cases cover given keys, derived keys, a contract address, failures and an unreachable
 * daemon.
 */
#include "ruvo/plotting/plot_keys_resolver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/plotting/plotting_test_support.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/wallet/derive_keys.hpp"
#include "support/io_test_loop.hpp"

namespace ruvo::plotting {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs one awaitable on a loop of its own and gives its result or failure.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  return quorvex::test::run_alone(std::move(operation));
}

// Compares the whole text, so a message for the wrong key is noticed. An exception of another type
// is not caught here and fails the test by itself.
void expect_runtime_error(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const ruvo::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// This text and the next differ only in the final letter, which tells whether the farmer key (-f)
// or the pool key (-p) was missing.
const std::string kNoKeysF = "No keys, please run 'ruvo keys add', 'ruvo keys generate' or provide a public key with -f";
const std::string kNoKeysP = "No keys, please run 'ruvo keys add', 'ruvo keys generate' or provide a public key with -p";

// farmer_ and pool_ are made without the keychain, so a test has a master key to derive from only
// after it calls add_key.
class PlotKeysResolverTest : public util::test::SharedKeyringTest {
 protected:
  // Adds a key made from a 16-byte entropy of `fill` and returns its master key.
  qvrx_rs::PrivateKey add_key(std::uint8_t fill) {
    // One fill byte fixes the whole entropy, for example 0x21 sixteen times, so the keys are the
    // same on every run.
    const std::string mnemonic = util::bytes_to_mnemonic(ruvo::Bytes(16, fill));
    return util::Keychain().add_private_key(mnemonic);
  }
  PlotKeys resolve(std::optional<std::string> farmer, std::optional<std::uint32_t> fingerprint,
                   std::optional<std::string> pool, std::optional<std::string> address, bool daemon = false) {
    return run(resolve_plot_keys(std::move(farmer), fingerprint, std::move(pool), std::move(address), root_.path(),
                                 ruvo::get_logger("__main__"), daemon));
  }

  quorvex::test::TempDir root_;
  const qvrx_rs::G1Element farmer_ = test::test_key(1).get_g1();
  const qvrx_rs::G1Element pool_ = test::test_key(2).get_g1();
};

TEST_F(PlotKeysResolverTest, GivenKeysNeedNoKeychainKey) {
  // No key was added, so a lookup for either key would fail. The farmer text is plain hex and the
  // pool text carries a 0x prefix; both forms are accepted.
  const PlotKeys keys = resolve(farmer_.hex(), std::nullopt, "0x" + pool_.hex(), std::nullopt);
  EXPECT_EQ(keys.farmer_public_key, farmer_);
  EXPECT_EQ(keys.pool_public_key, pool_);
  EXPECT_FALSE(keys.pool_contract_address.has_value());
}

TEST_F(PlotKeysResolverTest, ContractAddressIsKeptAsWrittenAndNotDecodedHere) {
  // With an address and no pool key text the pool lookup is skipped, so this works without a
  // keychain key.
  const PlotKeys keys = resolve(farmer_.hex(), std::nullopt, std::nullopt, "not an address");
  EXPECT_FALSE(keys.pool_public_key.has_value());
  EXPECT_EQ(keys.pool_contract_address, "not an address");
  EXPECT_THROW(keys.pool_contract_puzzle_hash(), ruvo::ValueError);  // decoded when read
}

TEST_F(PlotKeysResolverTest, MissingKeysComeFromTheKeychain) {
  const qvrx_rs::PrivateKey first = add_key(0x21);
  const qvrx_rs::PrivateKey second = add_key(0x22);
  // Without a fingerprint both keys come from the first key added; the second is ignored.
  PlotKeys keys = resolve(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(keys.farmer_public_key, wallet::master_sk_to_farmer_sk(first).get_g1());
  EXPECT_EQ(keys.pool_public_key, wallet::master_sk_to_pool_sk(first).get_g1());

  // The fingerprint selects the second key, but only for the missing pool key; the given farmer
  // key is returned as it is.
  keys = resolve(farmer_.hex(), second.get_g1().get_fingerprint(), std::nullopt, std::nullopt);
  EXPECT_EQ(keys.farmer_public_key, farmer_);
  EXPECT_EQ(keys.pool_public_key, wallet::master_sk_to_pool_sk(second).get_g1());
}

TEST_F(PlotKeysResolverTest, ResolvesOnce) {
  add_key(0x31);
  // A resolver is held here because resolve_plot_keys builds a new one, with no stored record, on
  // each call.
  PlotKeysResolver resolver(std::nullopt, std::nullopt, std::nullopt, std::nullopt, root_.path(),
                            ruvo::get_logger("__main__"));
  const PlotKeys first = run(resolver.resolve());
  // With the keys gone, another lookup would end in the "No keys" error, so the second result can
  // come only from the stored record.
  util::Keychain().delete_all_keys();
  const PlotKeys again = run(resolver.resolve());  // the keychain is not asked again
  EXPECT_EQ(again.farmer_public_key, first.farmer_public_key);
  EXPECT_EQ(again.pool_public_key, first.pool_public_key);
}

TEST_F(PlotKeysResolverTest, Failures) {
  // The farmer key is resolved first, so with an empty keychain its error wins.
  expect_runtime_error([&] { resolve(std::nullopt, std::nullopt, pool_.hex(), "qvx1address"); }, kNoKeysF);
  // The farmer key is given this time, so resolution gets as far as the clash between pool key and
  // address.
  expect_runtime_error([&] { resolve(farmer_.hex(), std::nullopt, pool_.hex(), "qvx1address"); },
                       "Choose one of pool_contract_address and pool_public_key");
  // Farmer key given, pool key and address missing: the pool lookup is the one that fails, hence
  // the -p text.
  expect_runtime_error([&] { resolve(farmer_.hex(), std::nullopt, std::nullopt, std::nullopt); }, kNoKeysP);
  EXPECT_THROW(resolve("zz", std::nullopt, pool_.hex(), std::nullopt), ruvo::ValueError);
  // Drops one byte: 94 hex digits make 47 bytes, one short of a public key.
  EXPECT_THROW(resolve(farmer_.hex().substr(2), std::nullopt, pool_.hex(), std::nullopt), ruvo::ValueError);
  // Here the length is right, 96 digits for 48 bytes, but the zero bytes are not an accepted key.
  EXPECT_THROW(resolve(std::string(96, '0'), std::nullopt, pool_.hex(), std::nullopt), ruvo::ValueError);
}

TEST_F(PlotKeysResolverTest, ProxyErrorsAreLoggedAndMeanNoKey) {
  // Captures the logger that get_sk writes to, not the "__main__" logger passed to the resolver.
  test::LogCapture log("ruvo.plotting.create_plots");
  expect_runtime_error([&] { resolve(std::nullopt, std::nullopt, std::nullopt, std::nullopt); }, kNoKeysF);
  EXPECT_TRUE(log.lines().empty());  // an empty keychain gives no key without an error

  add_key(0x41);
  // 12345 is meant to match no stored key. The lookup then fails with an error, unlike the empty
  // keychain above, yet the caller sees the same message.
  expect_runtime_error([&] { resolve(std::nullopt, 12345u, std::nullopt, std::nullopt); }, kNoKeysF);
  const auto errors = log.at(spdlog::level::err);
  // One line and not two: the failed farmer key ends the resolve before the pool key is looked up.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Keychain proxy failed with error: "));
}

TEST_F(PlotKeysResolverTest, UnreachableDaemonFallsBackToTheLocalKeychain) {
  const qvrx_rs::PrivateKey key = add_key(0x51);
  ::testing::internal::CaptureStdout();
  // The test starts no daemon, so the connection attempt leaves its notice on standard output and
  // the key must come from the local keychain.
  const PlotKeys keys = resolve(std::nullopt, std::nullopt, std::nullopt, std::nullopt, /*daemon=*/true);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Keychain(daemon) not started yet: "));
  EXPECT_EQ(keys.farmer_public_key, wallet::master_sk_to_farmer_sk(key).get_g1());
}

}  // namespace
}  // namespace ruvo::plotting
