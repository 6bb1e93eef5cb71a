// The remote forms of the keychain proxy: requests to the local daemon's
// keychain service. The daemon link they run on is not part of this build
// yet, so each fails as a proxy that cannot reach the service.

#include "base/error_kinds.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::daemon {

using ruvo::util::KeychainProxyConnectionFailure;

boost::asio::awaitable<void> KeychainProxy::remote_start() { throw KeychainProxyConnectionFailure(); co_return; }

boost::asio::awaitable<void> KeychainProxy::remote_close() { co_return; }

boost::asio::awaitable<AddedKey> KeychainProxy::remote_add_key(std::string, std::optional<std::string>, bool) {
  throw KeychainProxyConnectionFailure();
  co_return AddedKey{};
}

boost::asio::awaitable<void> KeychainProxy::remote_check_keys(std::filesystem::path) {
  throw KeychainProxyConnectionFailure();
  co_return;
}

boost::asio::awaitable<void> KeychainProxy::remote_delete_all_keys() {
  throw KeychainProxyConnectionFailure();
  co_return;
}

boost::asio::awaitable<void> KeychainProxy::remote_delete_key_by_fingerprint(std::uint32_t) {
  throw KeychainProxyConnectionFailure();
  co_return;
}

boost::asio::awaitable<std::vector<PrivateKeyWithEntropy>> KeychainProxy::remote_get_all_private_keys() {
  throw KeychainProxyConnectionFailure();
  co_return std::vector<PrivateKeyWithEntropy>{};
}

boost::asio::awaitable<std::optional<qvrx_rs::PrivateKey>> KeychainProxy::remote_get_first_private_key() {
  throw KeychainProxyConnectionFailure();
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<AddedKey>> KeychainProxy::remote_get_key_for_fingerprint(
    std::optional<std::uint32_t>, bool) {
  throw KeychainProxyConnectionFailure();
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<KeyData>> KeychainProxy::remote_get_key(std::uint32_t, bool) {
  throw KeychainProxyConnectionFailure();
  co_return std::nullopt;
}

boost::asio::awaitable<std::vector<KeyData>> KeychainProxy::remote_get_keys(bool) {
  throw KeychainProxyConnectionFailure();
  co_return std::vector<KeyData>{};
}

}  // namespace ruvo::daemon
