/*
 * Sends each key operation down one of two paths: to the wrapped Keychain when the proxy holds
 * one, else to the remote_ method that asks the daemon. The choice rests only on whether keychain_
 * is set, which is settled at construction. The typed calls, such as add_private_key(), go through
 * the variant-returning ones, so the flag they pass decides which alternative they may take out.
 * The first-run key check sits in one process-wide slot behind a mutex and has to be installed
 * before a local check_keys() can work.
 */
#include "ruvo/daemon/keychain_proxy.hpp"

#include <mutex>
#include <variant>

#include <boost/asio/ssl/context.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::daemon {

namespace {

// A function-local static is built on first use, so the lock exists even when a static initializer
// elsewhere calls set_check_keys_function().
std::mutex& check_keys_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Starts out empty, which run_check_keys() reports as an error. Touch it only with
// check_keys_mutex() held.
CheckKeysFunction& check_keys_function() {
  static CheckKeysFunction function;
  return function;
}

}  // namespace

// A later call replaces the installed function, and an empty one uninstalls it. A check already
// running goes on with the copy it took.
void set_check_keys_function(CheckKeysFunction function) {
  std::lock_guard guard(check_keys_mutex());
  check_keys_function() = std::move(function);
}

void run_check_keys(const std::filesystem::path& root_path, Keychain& keychain) {
  // The function is copied under the lock and called after its release. Called with the lock held,
  // a check that itself used set_check_keys_function() would lock the same non-recursive mutex
  // twice.
  CheckKeysFunction function;
  {
    std::lock_guard guard(check_keys_mutex());
    function = check_keys_function();
  }
  if (!function) throw ruvo::RuntimeError("the first-run key check is not installed");
  function(root_path, keychain);
}

KeychainProxy::KeychainProxy(Logger log, std::string uri, std::shared_ptr<boost::asio::ssl::context> ssl_context,
                             std::shared_ptr<Keychain> local_keychain, std::optional<std::string> user,
                             std::optional<std::string> service, int heartbeat)
    : DaemonProxy(std::move(uri), std::move(ssl_context), heartbeat),
      log_(std::move(log)),
      keychain_(std::move(local_keychain)),
      keychain_user_(std::move(user)),
      keychain_service_(std::move(service)) {}


boost::asio::awaitable<void> KeychainProxy::start() {
  if (use_local_keychain()) co_return;
  co_await remote_start();
}

boost::asio::awaitable<void> KeychainProxy::close() {
  // Set before the mode test, so a local proxy reports it too. In remote mode it has to precede
  // remote_close(), because the coroutines woken there read it to tell a shut-down from a working
  // link.
  shut_down_ = true;
  if (use_local_keychain()) co_return;
  co_await remote_close();
}

boost::asio::awaitable<AddedKey> KeychainProxy::add_key(std::string mnemonic_or_pk, std::optional<std::string> label,
                                                        bool private_key) {
  if (use_local_keychain()) co_return keychain_->add_key(mnemonic_or_pk, std::move(label), private_key);
  co_return co_await remote_add_key(std::move(mnemonic_or_pk), std::move(label), private_key);
}

boost::asio::awaitable<qvrx_rs::PrivateKey> KeychainProxy::add_private_key(std::string mnemonic,
                                                                           std::optional<std::string> label) {
  // std::get throws std::bad_variant_access on the wrong alternative; passing true is what makes
  // add_key() yield a PrivateKey.
  co_return std::get<qvrx_rs::PrivateKey>(co_await add_key(std::move(mnemonic), std::move(label), true));
}

boost::asio::awaitable<qvrx_rs::G1Element> KeychainProxy::add_public_key(std::string public_key,
                                                                         std::optional<std::string> label) {
  co_return std::get<qvrx_rs::G1Element>(co_await add_key(std::move(public_key), std::move(label), false));
}

boost::asio::awaitable<void> KeychainProxy::check_keys(std::filesystem::path root_path) {
  if (!use_local_keychain()) {
    co_await remote_check_keys(std::move(root_path));
    co_return;
  }
  // Throws ruvo::RuntimeError when no check was installed in this process.
  run_check_keys(root_path, *keychain_);
}

boost::asio::awaitable<void> KeychainProxy::delete_all_keys() {
  if (use_local_keychain()) {
    keychain_->delete_all_keys();
    co_return;
  }
  co_await remote_delete_all_keys();
}

boost::asio::awaitable<void> KeychainProxy::delete_key_by_fingerprint(std::uint32_t fingerprint) {
  if (use_local_keychain()) {
    (void)keychain_->delete_key_by_fingerprint(fingerprint);
    co_return;
  }
  co_await remote_delete_key_by_fingerprint(fingerprint);
}

boost::asio::awaitable<std::vector<PrivateKeyWithEntropy>> KeychainProxy::get_all_private_keys() {
  if (use_local_keychain()) co_return keychain_->get_all_private_keys();
  co_return co_await remote_get_all_private_keys();
}

boost::asio::awaitable<std::optional<qvrx_rs::PrivateKey>> KeychainProxy::get_first_private_key() {
  if (!use_local_keychain()) co_return co_await remote_get_first_private_key();
  // The keychain returns the key paired with its entropy; only the key half is handed on.
  const auto first = keychain_->get_first_private_key();
  if (!first) co_return std::nullopt;
  co_return first->first;
}

boost::asio::awaitable<std::optional<AddedKey>> KeychainProxy::get_key_for_fingerprint(
    std::optional<std::uint32_t> fingerprint, bool private_key) {
  if (!use_local_keychain()) co_return co_await remote_get_key_for_fingerprint(fingerprint, private_key);
  // private_key doubles as the include_secrets argument, so secrets are requested only when a
  // private key is wanted.
  const std::vector<KeyData> keys = keychain_->get_keys(private_key);
  // Must come before front(), which is undefined on an empty vector. An empty keychain is
  // therefore reported as empty even when a fingerprint was given.
  if (keys.empty()) throw ruvo::util::KeychainIsEmpty();
  const KeyData* selected = &keys.front();
  // With keys 111 and 222, asking for 222 selects the second, asking for 333 leaves `selected`
  // null and throws with "333", and asking for none keeps 111.
  if (fingerprint) {
    selected = nullptr;
    for (const KeyData& record : keys) {
      if (record.public_key().get_fingerprint() == *fingerprint) {
        selected = &record;
        break;
      }
    }
    if (!selected) throw ruvo::util::KeychainKeyNotFound(std::to_string(*fingerprint));
  }
  if (!private_key) co_return AddedKey(selected->public_key());
  // A public-only key that matched gives none, not an exception.
  if (!selected->secrets()) co_return std::nullopt;
  co_return AddedKey(selected->private_key());
}

boost::asio::awaitable<std::optional<qvrx_rs::PrivateKey>> KeychainProxy::get_private_key_for_fingerprint(
    std::optional<std::uint32_t> fingerprint) {
  const auto key = co_await get_key_for_fingerprint(fingerprint, true);
  if (!key) co_return std::nullopt;
  co_return std::get<qvrx_rs::PrivateKey>(*key);
}

boost::asio::awaitable<std::optional<qvrx_rs::G1Element>> KeychainProxy::get_public_key_for_fingerprint(
    std::optional<std::uint32_t> fingerprint) {
  const auto key = co_await get_key_for_fingerprint(fingerprint, false);
  if (!key) co_return std::nullopt;
  co_return std::get<qvrx_rs::G1Element>(*key);
}

boost::asio::awaitable<std::optional<KeyData>> KeychainProxy::get_key(std::uint32_t fingerprint,
                                                                      bool include_secrets) {
  if (use_local_keychain()) co_return keychain_->get_key(fingerprint, include_secrets);
  co_return co_await remote_get_key(fingerprint, include_secrets);
}

boost::asio::awaitable<std::vector<KeyData>> KeychainProxy::get_keys(bool include_secrets) {
  if (use_local_keychain()) co_return keychain_->get_keys(include_secrets);
  co_return co_await remote_get_keys(include_secrets);
}

std::shared_ptr<KeychainProxy> wrap_local_keychain(std::shared_ptr<Keychain> keychain, Logger log) {
  // The empty uri goes unused, as a local proxy opens no link. `keychain` must not be null: the
  // mode follows from that pointer, so null would make a remote proxy without an address.
  return std::make_shared<KeychainProxy>(std::move(log), std::string{}, nullptr, std::move(keychain));
}

}  // namespace ruvo::daemon
