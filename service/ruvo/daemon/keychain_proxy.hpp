#pragma once
// KeychainProxy: one interface to the key store wherever it lives. In local
// mode it wraps a Keychain of this process and every key operation calls it
// directly (no connection, no task). In remote mode it is a client of the
// local daemon's keychain service over the daemon link (keychain_proxy_remote.cpp):
// a connect task keeps the link up, reconnecting 2 s after it ends, and each
// request waits up to 30 s for the link before it is sent.
//
// Operations are awaitables run on the service's event loop. A local form
// does not suspend: it blocks the loop's thread for the key store's work
// (lock file, file reads and writes, key derivations). The wrapped Keychain
// belongs to its creator; the proxy never closes it and keeps working after
// close(). A remote proxy must be closed: its connect task keeps it alive
// until close() ends that task.
//
// Remote replies are checked: a key returned for a fingerprint must carry
// that fingerprint, and a refusal without an error text is an error
// (KeychainMalformedResponse), never an empty result. Request data and
// replies are never logged (they carry sentences, entropy and passphrases).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "ruvo/daemon/client.hpp"
#include "ruvo/util/keychain.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace ruvo::daemon {

using ruvo::util::AddedKey;
using ruvo::util::KeyData;
using ruvo::util::Keychain;
using ruvo::util::PrivateKeyWithEntropy;

// The first-run key check (`check_keys`) that the local form of check_keys
// runs; installed by the command package, which sits above this one.
using CheckKeysFunction = std::function<void(const std::filesystem::path& root_path, Keychain& keychain)>;
void set_check_keys_function(CheckKeysFunction function);
// Runs the installed check; ruvo::RuntimeError when none is installed.
void run_check_keys(const std::filesystem::path& root_path, Keychain& keychain);

// The failure of a remote add_key whose sentence holds a word the daemon's
// word list lacks; word() is that word ("" when the reply names none).
class KeyLookupError : public ruvo::KeyError {
 public:
  explicit KeyLookupError(std::string word) : ruvo::KeyError(word), word_(std::move(word)) {}
  const std::string& word() const noexcept { return word_; }

 private:
  std::string word_;
};

class KeychainProxy : public DaemonProxy {
 public:
  // Sets the fields only; opens nothing and starts no task.
  explicit KeychainProxy(Logger log, std::string uri = {},
                         std::shared_ptr<boost::asio::ssl::context> ssl_context = nullptr,
                         std::shared_ptr<Keychain> local_keychain = nullptr,
                         std::optional<std::string> user = std::nullopt,
                         std::optional<std::string> service = std::nullopt, int heartbeat = 300);
  ~KeychainProxy() override;
  KeychainProxy(const KeychainProxy&) = delete;
  KeychainProxy& operator=(const KeychainProxy&) = delete;

  bool use_local_keychain() const noexcept { return keychain_ != nullptr; }
  bool shut_down() const noexcept { return shut_down_; }
  const std::optional<std::string>& keychain_user() const noexcept { return keychain_user_; }
  const std::optional<std::string>& keychain_service() const noexcept { return keychain_service_; }

  // Remote mode: starts the connect task and waits for the first link, at
  // most the connect time limit (30 s); then, or when close() comes first,
  // the proxy is closed and KeychainProxyConnectionTimeout raised. Local
  // mode: nothing.
  boost::asio::awaitable<void> start();

  // Adds "kc_user" and "kc_service" (the unset one as null) when either is
  // set and not empty.
  WsRpcMessage format_request(std::string command, Json data) override;
  // Waits up to 30 s for the link (KeychainProxyConnectionTimeout), then
  // sends through the base. Logs the command and origin at debug level only.
  boost::asio::awaitable<Json> get(const WsRpcMessage& request) override;
  // The reply and its data's "success" (false when absent).
  boost::asio::awaitable<std::pair<Json, bool>> get_response_for_request(std::string request_name, Json data);
  // Raises the keychain exception a refusal names; returns for none.
  static void handle_error(const Json& response);
  // Sets the shut-down flag; in remote mode closes the link and waits for
  // the connect task. Local mode: returns at once.
  boost::asio::awaitable<void> close() override;

  // ---- Key operations ---------------------------------------------------
  // With private_key true the result is the PrivateKey of the sentence, else
  // the G1Element of the public key text.
  boost::asio::awaitable<AddedKey> add_key(std::string mnemonic_or_pk, std::optional<std::string> label = std::nullopt,
                                           bool private_key = true);
  boost::asio::awaitable<qvrx_rs::PrivateKey> add_private_key(std::string mnemonic,
                                                              std::optional<std::string> label = std::nullopt);
  boost::asio::awaitable<qvrx_rs::G1Element> add_public_key(std::string public_key,
                                                            std::optional<std::string> label = std::nullopt);
  // Local form: the installed first-run key check on the wrapped keychain.
  boost::asio::awaitable<void> check_keys(std::filesystem::path root_path);
  boost::asio::awaitable<void> delete_all_keys();
  boost::asio::awaitable<void> delete_key_by_fingerprint(std::uint32_t fingerprint);
  boost::asio::awaitable<std::vector<PrivateKeyWithEntropy>> get_all_private_keys();
  boost::asio::awaitable<std::optional<qvrx_rs::PrivateKey>> get_first_private_key();
  // Without a fingerprint the first key. Local form: KeychainIsEmpty without
  // keys, KeychainKeyNotFound (with the fingerprint) when none matches. With
  // private_key true the key's PrivateKey (none for a public-only key), else
  // its G1Element.
  boost::asio::awaitable<std::optional<AddedKey>> get_key_for_fingerprint(std::optional<std::uint32_t> fingerprint,
                                                                          bool private_key = true);
  boost::asio::awaitable<std::optional<qvrx_rs::PrivateKey>> get_private_key_for_fingerprint(
      std::optional<std::uint32_t> fingerprint);
  boost::asio::awaitable<std::optional<qvrx_rs::G1Element>> get_public_key_for_fingerprint(
      std::optional<std::uint32_t> fingerprint);
  // Local form: the keychain's KeychainFingerprintNotFound when no key has
  // the fingerprint; the remote form may give none.
  boost::asio::awaitable<std::optional<KeyData>> get_key(std::uint32_t fingerprint, bool include_secrets = false);
  boost::asio::awaitable<std::vector<KeyData>> get_keys(bool include_secrets = false);

 private:
  // The remote forms (keychain_proxy_remote.cpp).
  boost::asio::awaitable<void> remote_start();
  boost::asio::awaitable<void> remote_close();
  boost::asio::awaitable<AddedKey> remote_add_key(std::string mnemonic_or_pk, std::optional<std::string> label,
                                                  bool private_key);
  boost::asio::awaitable<void> remote_check_keys(std::filesystem::path root_path);
  boost::asio::awaitable<void> remote_delete_all_keys();
  boost::asio::awaitable<void> remote_delete_key_by_fingerprint(std::uint32_t fingerprint);
  boost::asio::awaitable<std::vector<PrivateKeyWithEntropy>> remote_get_all_private_keys();
  boost::asio::awaitable<std::optional<qvrx_rs::PrivateKey>> remote_get_first_private_key();
  boost::asio::awaitable<std::optional<AddedKey>> remote_get_key_for_fingerprint(
      std::optional<std::uint32_t> fingerprint, bool private_key);
  boost::asio::awaitable<std::optional<KeyData>> remote_get_key(std::uint32_t fingerprint, bool include_secrets);
  boost::asio::awaitable<std::vector<KeyData>> remote_get_keys(bool include_secrets);

  // The connect loop (the task that start() creates).
  boost::asio::awaitable<void> connect_loop();
  // Requests from now on wait for the next link.
  void link_ended() override;
  struct RemoteState;

  Logger log_;
  std::shared_ptr<Keychain> keychain_;
  std::optional<std::string> keychain_user_;
  std::optional<std::string> keychain_service_;
  bool shut_down_ = false;
  std::shared_ptr<RemoteState> remote_;
};

// A proxy in local mode around `keychain` (never started).
std::shared_ptr<KeychainProxy> wrap_local_keychain(std::shared_ptr<Keychain> keychain, Logger log);

// A started remote proxy for wss://host:port (start()'s failures propagate).
boost::asio::awaitable<std::shared_ptr<KeychainProxy>> connect_to_keychain(
    std::string self_hostname, std::uint16_t daemon_port, int daemon_heartbeat,
    std::shared_ptr<boost::asio::ssl::context> ssl_context, Logger log,
    std::optional<std::string> user = std::nullopt, std::optional<std::string> service = std::nullopt,
    DaemonLinkTiming timing = {});

// From `root_path`'s config.yaml: a started proxy whose ping was answered
// "pong", else none (the proxy closed). Any failure (a missing config.yaml
// included): "Keychain(daemon) not started yet: " + its text on standard
// output, and none. Cancellation propagates.
boost::asio::awaitable<std::shared_ptr<KeychainProxy>> connect_to_keychain_and_validate(
    std::filesystem::path root_path, Logger log, std::optional<std::string> user = std::nullopt,
    std::optional<std::string> service = std::nullopt, DaemonLinkTiming timing = {});

}  // namespace ruvo::daemon
