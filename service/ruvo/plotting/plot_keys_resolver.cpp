/*
 * Settles the farmer and pool public keys for new plots, from hex text where it is given and
 * otherwise from a master key of the keychain. resolve opens a keychain proxy, settles the farmer
 * key and then the pool key, stores the record and closes the proxy. Both key getters fetch the
 * master key through get_sk and differ in the derivation path and the error text. The stored
 * record is the state that later calls reuse.
 */
#include "ruvo/plotting/plot_keys_resolver.hpp"

#include <exception>
#include <iostream>
#include <variant>

#include "base/error_kinds.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/wallet/derive_keys.hpp"

// g++ 12 reports Asio's coroutine frames as freed by a mismatched operator
// delete when it inlines one coroutine of this file into another; Asio
// allocates and frees them with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ruvo::plotting {

namespace {

// get_sk logs here and not to the log_ member, so proxy errors land under this fixed name
// whichever logger the caller passed in; log_ goes to the keychain proxy.
ruvo::Logger log() { return ruvo::get_logger("ruvo.plotting.create_plots"); }

// Errors of either step pass unchanged to resolve, which closes the proxy before handing them on.
qvrx_rs::G1Element public_key_from_hex(const std::string& text) {
  return qvrx_rs::G1Element::from_bytes(util::hexstr_to_bytes(text));
}

}  // namespace

PlotKeysResolver::PlotKeysResolver(std::optional<std::string> farmer_public_key,
                                   std::optional<std::uint32_t> alt_fingerprint,
                                   std::optional<std::string> pool_public_key,
                                   std::optional<std::string> pool_contract_address, std::filesystem::path root_path,
                                   ruvo::Logger log, bool connect_to_daemon)
    : farmer_public_key_(std::move(farmer_public_key)),
      alt_fingerprint_(alt_fingerprint),
      pool_public_key_(std::move(pool_public_key)),
      pool_contract_address_(std::move(pool_contract_address)),
      root_path_(std::move(root_path)),
      log_(std::move(log)),
      connect_to_daemon_(connect_to_daemon) {}

boost::asio::awaitable<std::shared_ptr<daemon::KeychainProxy>> PlotKeysResolver::open_keychain() {
  if (!connect_to_daemon_) {
    // The local keychain is wrapped in the same proxy type as the daemon's, so resolve handles and
    // closes both in the same way.
    co_return daemon::wrap_local_keychain(std::make_shared<util::Keychain>(), log_);
  }
  // The daemon's keychain service: a proxy that cannot reach it is no proxy.
  co_return co_await daemon::connect_to_keychain_and_validate(root_path_, log_);
}

boost::asio::awaitable<PlotKeys> PlotKeysResolver::resolve() {
  // Filled only once both keys are settled, so a value here is complete and can be returned before
  // a keychain is opened.
  if (resolved_keys_) co_return *resolved_keys_;
  std::shared_ptr<daemon::KeychainProxy> proxy = co_await open_keychain();
  std::exception_ptr failure;
  try {
    qvrx_rs::G1Element farmer;
    if (farmer_public_key_) {
      // A given key takes precedence over alt_fingerprint_, which matters only for keys that have
      // to be derived.
      farmer = public_key_from_hex(*farmer_public_key_);
    } else {
      farmer = co_await get_farmer_public_key(proxy);
    }
    // Stays empty when a contract address is given; the address then goes into the record as text
    // and no pool key is derived.
    std::optional<qvrx_rs::G1Element> pool;
    if (pool_public_key_) {
      // Tested before the pool hex is parsed, so with both values given even a malformed pool key
      // produces this message.
      if (pool_contract_address_) throw ruvo::RuntimeError("Choose one of pool_contract_address and pool_public_key");
      pool = public_key_from_hex(*pool_public_key_);
    } else if (!pool_contract_address_) {
      pool = co_await get_pool_public_key(proxy);
    }
    resolved_keys_ = PlotKeys{farmer, pool, pool_contract_address_};
  } catch (...) {
    failure = std::current_exception();
  }
  // The keychain is closed on every way out (coroutines cannot wait inside
  // a handler, hence the detour through the saved failure).
  if (proxy) co_await proxy->close();
  // Must come before the dereference below: after a failure resolved_keys_ is still empty.
  if (failure) std::rethrow_exception(failure);
  co_return *resolved_keys_;
}

// Gives the master key from which both getters derive. An empty result means no key; a proxy error
// ends the same way after being logged, while errors of the local keychain opened further down go
// to the caller.
boost::asio::awaitable<std::optional<qvrx_rs::PrivateKey>> PlotKeysResolver::get_sk(
    std::shared_ptr<daemon::KeychainProxy> keychain_proxy) {
  std::optional<qvrx_rs::PrivateKey> sk;
  if (keychain_proxy) {
    try {
      if (alt_fingerprint_) {
        const auto key = co_await keychain_proxy->get_key_for_fingerprint(alt_fingerprint_, true);
        if (key) {
          // The reply is a variant; if it holds something other than a private key, sk stays empty
          // and the caller reports a missing key.
          if (const auto* private_key = std::get_if<qvrx_rs::PrivateKey>(&*key)) sk = *private_key;
        }
      } else {
        sk = co_await keychain_proxy->get_first_private_key();
      }
    } catch (const std::exception& e) {
      // The cause is visible only in this log line, because the caller goes on to throw the
      // general "No keys" error.
      log()->error("Keychain proxy failed with error: {}", e.what());
      sk.reset();
    }
    co_return sk;
  }
  // Reached when the proxy is null, either by the default argument or because open_keychain gave
  // none.
  util::Keychain keychain;
  const auto pair =
      alt_fingerprint_ ? keychain.get_private_key_by_fingerprint(*alt_fingerprint_) : keychain.get_first_private_key();
  if (pair) sk = pair->first;
  co_return sk;
}

// The proxy pointer is taken by value: resolve passes a copy and keeps its own, which it needs
// afterwards to close the proxy.
boost::asio::awaitable<qvrx_rs::G1Element> PlotKeysResolver::get_farmer_public_key(
    std::shared_ptr<daemon::KeychainProxy> keychain_proxy) {
  const std::optional<qvrx_rs::PrivateKey> sk = co_await get_sk(std::move(keychain_proxy));
  if (!sk)
    throw ruvo::RuntimeError(
        "No keys, please run 'ruvo keys add', 'ruvo keys generate' or provide a public key with -f");
  co_return wallet::master_sk_to_farmer_sk(*sk).get_g1();
}

// Asks get_sk afresh instead of reusing the farmer's master key, so a resolve that derives both
// keys looks up the master key twice.
boost::asio::awaitable<qvrx_rs::G1Element> PlotKeysResolver::get_pool_public_key(
    std::shared_ptr<daemon::KeychainProxy> keychain_proxy) {
  const std::optional<qvrx_rs::PrivateKey> sk = co_await get_sk(std::move(keychain_proxy));
  if (!sk)
    throw ruvo::RuntimeError(
        "No keys, please run 'ruvo keys add', 'ruvo keys generate' or provide a public key with -p");
  co_return wallet::master_sk_to_pool_sk(*sk).get_g1();
}

boost::asio::awaitable<PlotKeys> resolve_plot_keys(std::optional<std::string> farmer_public_key,
                                                   std::optional<std::uint32_t> alt_fingerprint,
                                                   std::optional<std::string> pool_public_key,
                                                   std::optional<std::string> pool_contract_address,
                                                   std::filesystem::path root_path, ruvo::Logger log,
                                                   bool connect_to_daemon) {
  PlotKeysResolver resolver(std::move(farmer_public_key), alt_fingerprint, std::move(pool_public_key),
                            std::move(pool_contract_address), std::move(root_path), std::move(log),
                            connect_to_daemon);
  // Awaited here instead of handing the awaitable back: the resolver lives in this coroutine's
  // frame, and resolve uses its members until it ends.
  co_return co_await resolver.resolve();
}

}  // namespace ruvo::plotting
