#pragma once
// Resolving the keys that new plots are bound to: hex texts of the farmer
// and pool public keys, a pool contract address, or keys derived from a
// master key of the keychain (the key with alt_fingerprint, else the first:
// farmer key along 12381/8444/0/0, pool key along 12381/8444/1/0).
//
// The keychain is opened for every resolve that has to work (locally, or
// through the local daemon with connect_to_daemon) and closed again before
// resolve returns or fails, also when both public keys are given. A resolver
// resolves once: later calls return the same record without touching the
// keychain. Coroutines on the caller's event loop; the local keychain's file
// work blocks the loop's thread. One caller at a time. Errors of the
// keychain proxy are logged to "ruvo.plotting.create_plots" and count as
// "no key".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "ruvo/plotting/create_plots.hpp"

namespace ruvo::daemon {
class KeychainProxy;
}  // namespace ruvo::daemon

namespace ruvo::plotting {

class PlotKeysResolver {
 public:
  // farmer_public_key / pool_public_key: hex of the 48-byte forms. Nothing is
  // checked here.
  PlotKeysResolver(std::optional<std::string> farmer_public_key, std::optional<std::uint32_t> alt_fingerprint,
                   std::optional<std::string> pool_public_key, std::optional<std::string> pool_contract_address,
                   std::filesystem::path root_path, ruvo::Logger log, bool connect_to_daemon = false);

  // The keys. Failures (nothing is stored; a later call starts over): bad
  // hex or a value that is no public key (ruvo::ValueError); both a pool key
  // text and a contract address (ruvo::RuntimeError "Choose one of
  // pool_contract_address and pool_public_key", after the farmer key); no
  // keychain key where one is needed (ruvo::RuntimeError "No keys, please
  // run 'ruvo keys add', 'ruvo keys generate' or provide a public key with
  // -f" or "... -p"); the local keychain's own errors. The contract address
  // is not decoded here.
  boost::asio::awaitable<PlotKeys> resolve();

  // The master key to derive from: through the proxy when one is given (its
  // errors are logged and give none), else from a local keychain opened here.
  boost::asio::awaitable<std::optional<qvrx_rs::PrivateKey>> get_sk(
      std::shared_ptr<daemon::KeychainProxy> keychain_proxy = nullptr);
  boost::asio::awaitable<qvrx_rs::G1Element> get_farmer_public_key(
      std::shared_ptr<daemon::KeychainProxy> keychain_proxy = nullptr);
  boost::asio::awaitable<qvrx_rs::G1Element> get_pool_public_key(
      std::shared_ptr<daemon::KeychainProxy> keychain_proxy = nullptr);

  const std::optional<PlotKeys>& resolved_keys() const noexcept { return resolved_keys_; }

 private:
  boost::asio::awaitable<std::shared_ptr<daemon::KeychainProxy>> open_keychain();

  std::optional<std::string> farmer_public_key_;
  std::optional<std::uint32_t> alt_fingerprint_;
  std::optional<std::string> pool_public_key_;
  std::optional<std::string> pool_contract_address_;
  std::filesystem::path root_path_;
  ruvo::Logger log_;
  bool connect_to_daemon_;
  std::optional<PlotKeys> resolved_keys_;
};

// PlotKeysResolver(...).resolve().
boost::asio::awaitable<PlotKeys> resolve_plot_keys(std::optional<std::string> farmer_public_key,
                                                   std::optional<std::uint32_t> alt_fingerprint,
                                                   std::optional<std::string> pool_public_key,
                                                   std::optional<std::string> pool_contract_address,
                                                   std::filesystem::path root_path, ruvo::Logger log,
                                                   bool connect_to_daemon = false);

}  // namespace ruvo::plotting
