// The remote forms of the keychain proxy: the connect loop that keeps the
// daemon link up, the request path, the mapping of refusals to keychain
// exceptions, and the key operations over the link.

#include <iostream>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <yaml-cpp/yaml.h>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/daemon/keychain_server.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/time_limit.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/bech32m.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/streamable_json.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace ruvo::daemon {

namespace asio = boost::asio;
using ruvo::server::AsyncEvent;
using ruvo::util::KeychainMalformedResponse;

// What the connect loop, the waiting requests and the closing code share. The loop and
// remote_close() each hold their own shared_ptr to it while they run.
struct KeychainProxy::RemoteState {
  // A started proxy goes from connecting to connected to reconnecting and round again until
  // closed. Only `created` is tested, by remote_start(); the other values just record progress.
  enum class Phase { created, connecting, connected, reconnecting, closed };

  explicit RemoteState(const asio::any_io_executor& e)
      : executor(e), established(std::make_shared<AsyncEvent>(e)), shutdown(e) {}

  // Kept because link_ended() is no coroutine and still needs an executor to build a fresh event.
  asio::any_io_executor executor;
  Phase phase = Phase::created;
  // Set while a link is up; replaced by a fresh one when that link ends.
  // close() sets it too, so that every waiter wakes and sees the shut-down.
  std::shared_ptr<AsyncEvent> established;
  // Set by remote_close() and not replaced afterwards. The reconnect pause waits on it, so closing
  // does not have to sit the pause out.
  AsyncEvent shutdown;
  // The running connect_loop(); empty until remote_start() creates it, which remote_close() tests
  // before waiting.
  ruvo::util::Task<void> task;
};

namespace {

// Asio reports a cancelled operation this way but not who cancelled it, so connect_loop() also
// looks at shut_down_.
bool is_cancellation(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

// A string comes back bare, without JSON quotes, while other values are dumped: 7 gives "7" and
// null gives "null".
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The spelling matters, not just the bytes: key_from_entropy() compares this text with the `pk`
// the daemon sent.
std::string public_key_hex(const qvrx_rs::G1Element& key) {
  const auto bytes = key.to_bytes();
  return ruvo::util::keyring_yaml::to_hex(ruvo::ByteView(bytes.data(), bytes.size()));
}

// Returns a reference into `response`, or to one shared empty object when "data" is missing or no
// object. Callers can then look up members without a test, but must keep `response` alive and
// unmoved while they use the result.
const Json& reply_data(const Json& response) {
  static const Json empty = Json::object();
  const auto it = response.find("data");
  return it != response.end() && it->is_object() ? *it : empty;
}

// Gives "" when the reply names no command. The result is used only in log lines and exception
// texts, not to choose a path.
std::string reply_command(const Json& response) {
  const auto it = response.find("command");
  return it == response.end() ? std::string() : as_text(*it);
}

// A text member, or none when it is absent or null.
std::optional<std::string> text_member(const Json& object, const char* name) {
  // A wrong type throws instead of counting as absent, so a number under "pk" is reported as such
  // and not as a missing member.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw KeychainMalformedResponse(std::string("'") + name + "' is not a text");
  return it->get<std::string>();
}

// The text is logged as well as thrown, so callers build it from member names, the command and
// fingerprints, and keep entropy out of it.
[[noreturn]] void malformed(const Logger& log, const std::string& text) {
  log->error("{}", text);
  throw KeychainMalformedResponse(text);
}

// The private key rebuilt from entropy, kept only when its public key is the
// one sent, character for character.
std::optional<qvrx_rs::PrivateKey> key_from_entropy(const Logger& log, const std::string& pk, const std::string& entropy) {
  // The path is hex to bytes, bytes to sentence, sentence to seed, seed to key. remote_add_key()
  // uses the same last two steps, so a key added there and read back here comes out equal.
  const ruvo::Bytes ent = ruvo::util::keyring_yaml::from_hex(entropy);
  const std::string mnemonic = ruvo::util::bytes_to_mnemonic(ent);
  const qvrx_rs::PrivateKey key = qvrx_rs::AugSchemeMPL::key_gen(ruvo::util::mnemonic_to_seed(mnemonic));
  // On a mismatch the caller gets none and decides what it means: the list of all keys leaves the
  // entry out, while the single-key calls return none.
  if (public_key_hex(key.get_g1()) != pk) {
    log->error("G1Elements don't match");
    return std::nullopt;
  }
  return key;
}

// The public key reader Keychain::add_key uses: Bech32m or hex ("0x" allowed).
qvrx_rs::G1Element public_key_from_text(std::string_view text) {
  ruvo::Bytes bytes;
  if (text.starts_with("bls1238")) {
    const auto decoded = ruvo::util::bech32_decode(text, 94);
    if (!decoded) throw ruvo::ValueError("invalid Bech32m public key");
    // Bech32 carries 5-bit groups. A 48-byte key is 384 bits and takes 77 groups, or 385 bits;
    // without padding the spare bit does not grow into an extra byte.
    bytes = ruvo::util::convertbits(decoded->data, 5, 8, false);
  } else {
    bytes = ruvo::util::hexstr_to_bytes(text);
  }
  return qvrx_rs::G1Element::from_bytes(bytes);
}

}  // namespace

KeychainProxy::~KeychainProxy() = default;

WsRpcMessage KeychainProxy::format_request(std::string command, Json data) {
  // A null `data` becomes {}, so the request carries an object even when neither name is added
  // below.
  if (data.is_null()) data = Json::object();
  // An empty name counts as unset. User "a" with service "" sends "a" and null; with both empty
  // neither member is added.
  const bool has_user = keychain_user_ && !keychain_user_->empty();
  const bool has_service = keychain_service_ && !keychain_service_->empty();
  if (has_user || has_service) {
    data["kc_user"] = has_user ? Json(*keychain_user_) : Json(nullptr);
    data["kc_service"] = has_service ? Json(*keychain_service_) : Json(nullptr);
  }
  return DaemonProxy::format_request(std::move(command), std::move(data));
}

asio::awaitable<void> KeychainProxy::remote_start() {
  auto executor = co_await asio::this_coro::executor;
  // Made on the first start, with the executor of the calling coroutine; the connect loop then
  // runs on that executor.
  if (!remote_) remote_ = std::make_shared<RemoteState>(executor);
  // Keeps a second start() from launching a second loop. The phase leaves `created` before the
  // task is made, so a repeated call only waits for the link.
  if (remote_->phase == RemoteState::Phase::created && !shut_down_) {
    remote_->phase = RemoteState::Phase::connecting;
    remote_->task = ruvo::util::create_referenced_task(executor, connect_loop(), std::string("keychain connect loop"));
  }
  // The local copy keeps this event alive across the wait, even if remote_->established is pointed
  // at a new one meanwhile.
  auto established = remote_->established;
  auto wait = established->wait();
  const bool in_time = co_await ruvo::server::within_time_limit(std::move(wait), timing().connect_timeout);
  // Waking in time does not prove there is a link, because remote_close() sets the same event.
  // shut_down_ tells the two apart.
  if (!in_time || shut_down_) {
    // Ends the connect loop before throwing, so a failed start leaves no task retrying in the
    // background.
    co_await close();
    throw ruvo::util::KeychainProxyConnectionTimeout();
  }
}

// One pass covers one link: connect, wake the waiters, sleep until the link ends, then tidy up and
// pause. A failed attempt jumps to the tidying, so it gets the same pause as a lost link. There is
// no limit on attempts; the loop goes on until shut_down_ is set or its own task is cancelled.
asio::awaitable<void> KeychainProxy::connect_loop() {
  // The loop keeps its proxy alive until close() ends it.
  const auto self = std::static_pointer_cast<KeychainProxy>(shared_from_this());
  const auto remote = remote_;
  while (!shut_down_) {
    remote->phase = RemoteState::Phase::connecting;
    try {
      co_await connect_attempt();
      remote->phase = RemoteState::Phase::connected;
      // Wakes start() and the requests waiting in get(). The event stays set, so later requests
      // pass without waiting until the link ends.
      remote->established->set();
      co_await wait_for_link_end();
      if (!shut_down_) log_->info("Close signal received from keychain, we probably timed out.");
    } catch (const boost::system::system_error& error) {
      // close() cancels an attempt under way; any other cancellation is the
      // task's own and ends it.
      if (is_cancellation(error) && !shut_down_) throw;
      // Silent during a shut-down, when the aborted attempt is the expected result of
      // remote_close().
      if (!shut_down_) log_->warn("Can not connect to keychain at {}.", uri());
    } catch (const std::exception& error) {
      // Any other failure counts as a failed attempt and the loop carries on. Only the kind of the
      // exception is logged, not its text.
      log_->warn("Exception: {}", ruvo::util::short_kind_name(error));
    }
    // The tidying stands after the try block because co_await is not allowed inside a catch
    // handler. A shut-down leaves here and skips the pause.
    if (shut_down_) break;
    log_->info("Reconnecting to keychain at {}.", uri());
    remote->phase = RemoteState::Phase::reconnecting;
    // link_ended() may have swapped the event already. One that is not set must stay: requests may
    // be waiting on it, and after a swap nothing would set it, so they would run into their time
    // limit although the link came back.
    if (remote->established->is_set()) remote->established = std::make_shared<AsyncEvent>(remote->executor);
    co_await close_link();
    // The pause ends early when the proxy is closed.
    auto pause = remote->shutdown.wait();
    (void)co_await ruvo::server::within_time_limit(std::move(pause), timing().reconnect_pause);
  }
  // Reached only when the loop ends normally. A cancellation rethrown above skips these lines,
  // which is why remote_close() repeats both steps.
  remote->phase = RemoteState::Phase::closed;
  co_await close_link();
}

// Makes the same swap as connect_loop(), but at once and without waiting for the loop to resume. A
// request made in between then waits for the next link instead of using the ended one.
void KeychainProxy::link_ended() {
  // After a shut-down the event has to stay set; a fresh, unset one would make later waiters sleep
  // until their time limit.
  if (!remote_ || shut_down_) return;
  remote_->phase = RemoteState::Phase::reconnecting;
  if (remote_->established->is_set()) remote_->established = std::make_shared<AsyncEvent>(remote_->executor);
}

asio::awaitable<void> KeychainProxy::remote_close() {
  // The state is created only by remote_start(), so without it there is no loop and no link to
  // end.
  if (!remote_) co_return;
  const auto remote = remote_;
  // close() has set shut_down_ before this, so whoever these two events wake finds it true. The
  // first ends the reconnect pause, the second ends the waits in start() and get().
  remote->shutdown.set();
  remote->established->set();
  // An attempt under way is cut short; an open link is closed and the loop
  // ends after it.
  cancel_attempt();
  // Has to come before the wait for the task: with a link up, the loop sleeps in
  // wait_for_link_end() until that link is closed.
  co_await close_link();
  if (remote->task) {
    try {
      co_await remote->task.wait();
    } catch (const std::exception&) {
      // The loop's cancellation or failure is its own; the proxy is closed.
    }
  }
  // Repeats the loop's last steps for a loop that ended by an exception and did not reach them.
  remote->phase = RemoteState::Phase::closed;
  co_await close_link();
}

asio::awaitable<Json> KeychainProxy::get(const WsRpcMessage& request) {
  // A closed proxy does not stop the call here: the error is logged and the request still goes to
  // the base class, whose result or exception the caller gets. A request that remote_close() wakes
  // from its wait takes the same way.
  if (!shut_down_) {
    // With the link up there is nothing to wait for (the common case).
    if (remote_ && !remote_->established->is_set()) {
      // Holds the event across the wait. With the 2 s pause and the 30 s limit given in the
      // header, a request made while the link is down can sit through several reconnect attempts
      // before it gives up.
      auto established = remote_->established;
      auto wait = established->wait();
      const bool in_time = co_await ruvo::server::within_time_limit(std::move(wait), timing().connect_timeout);
      if (!in_time) throw ruvo::util::KeychainProxyConnectionTimeout();
    }
  } else {
    log_->error("Attempting to send request to a keychain-proxy that has shut down.");
  }
  log_->debug("Sending request to keychain command: {} from {}.", request.command, request.origin);
  co_return co_await DaemonProxy::get(request);
}

asio::awaitable<std::pair<Json, bool>> KeychainProxy::get_response_for_request(std::string request_name, Json data) {
  auto request = format_request(std::move(request_name), std::move(data));
  Json response = co_await get(request);
  // Points into `response`, so `ok` must be worked out before `response` is moved into the result.
  const Json& reply = reply_data(response);
  const auto success = reply.find("success");
  // Only the JSON boolean true counts as success; the number 1, the text "true" and a missing
  // member all read as a refusal.
  const bool ok = success != reply.end() && success->is_boolean() && success->get<bool>();
  co_return std::pair<Json, bool>(std::move(response), ok);
}

void KeychainProxy::handle_error(const Json& response) {
  const Json& data = reply_data(response);
  const auto error_it = data.find("error");
  // Returns normally when there is no error or json_truth() finds it false. A caller that already
  // knows the request failed must therefore throw something itself afterwards, as refused() does.
  if (error_it == data.end() || !ruvo::util::json_truth(*error_it)) return;
  const std::string error = as_text(*error_it);
  const auto details_it = data.find("error_details");
  // Details of another type are replaced by an empty object, so the lookup of "message" finds
  // nothing instead of failing.
  const Json details = details_it != data.end() && details_it->is_object() ? *details_it : Json::object();
  if (error == KEYCHAIN_ERR_LOCKED) throw ruvo::util::KeychainIsLocked();
  if (error == KEYCHAIN_ERR_NO_KEYS) throw ruvo::util::KeychainIsEmpty();
  // Carries no fingerprint, unlike the local form, which passes the one asked for.
  if (error == KEYCHAIN_ERR_KEY_NOT_FOUND) throw ruvo::util::KeychainKeyNotFound();
  if (error == KEYCHAIN_ERR_MALFORMED_REQUEST) {
    const auto message = details.find("message");
    throw ruvo::util::KeychainMalformedRequest(message != details.end() ? as_text(*message) : std::string());
  }
  // The command is looked up inside the data, not at the top of the reply. With "get_key" and the
  // error "boom" the text is "get_key failed with error: boom"; without a command it is just
  // "boom".
  if (const auto command = data.find("command"); command != data.end())
    throw ruvo::RuntimeError(as_text(*command) + " failed with error: " + error);
  throw ruvo::RuntimeError(error);
}

namespace {

// A refusal: the keychain exception it names, else (no error text) a
// malformed reply: a refusal must never read as an empty result.
[[noreturn]] void refused(const Json& response, const std::string& command) {
  // Either this call throws or the next line does, which keeps the [[noreturn]] promise. Callers
  // rely on it and read the reply right after their success test.
  KeychainProxy::handle_error(response);
  throw KeychainMalformedResponse(command + " failed without an error");
}

}  // namespace

// ---- Key operations ---------------------------------------------------------------

asio::awaitable<AddedKey> KeychainProxy::remote_add_key(std::string mnemonic_or_pk, std::optional<std::string> label,
                                                        bool private_key) {
  // mnemonic_or_pk is copied into the request, not moved, because the result is derived from it
  // once the daemon has agreed.
  Json data{{"mnemonic_or_pk", mnemonic_or_pk}, {"label", label ? Json(*label) : Json(nullptr)}, {"private", private_key}};
  std::string command = "add_key";
  auto [response, success] = co_await get_response_for_request(std::move(command), std::move(data));
  if (!success) {
    const Json& reply = reply_data(response);
    const auto error = reply.find("error");
    // Tested before handle_error(), which has no case for this error and would turn it into a
    // plain RuntimeError, losing the word.
    if (error != reply.end() && *error == KEYCHAIN_ERR_KEYERROR) {
      const auto details = reply.find("error_details");
      std::string word;
      if (details != reply.end() && details->is_object()) {
        const auto w = details->find("word");
        if (w != details->end()) word = as_text(*w);
      }
      throw KeyLookupError(std::move(word));
    }
    handle_error(response);
    throw KeychainMalformedResponse("Missing error in add_key response");
  }
  // Nothing from a successful reply is read: the key is computed here from the text that was sent.
  // With private_key false that text is parsed as a public key instead.
  if (private_key) co_return AddedKey(qvrx_rs::AugSchemeMPL::key_gen(ruvo::util::mnemonic_to_seed(mnemonic_or_pk)));
  co_return AddedKey(public_key_from_text(mnemonic_or_pk));
}

asio::awaitable<void> KeychainProxy::remote_check_keys(std::filesystem::path root_path) {
  // The check runs in the daemon, so the function installed in this process by
  // set_check_keys_function() plays no part.
  std::string command = "check_keys";
  Json data{{"root_path", root_path.string()}};
  auto [response, success] = co_await get_response_for_request(command, std::move(data));
  if (!success) refused(response, command);
}

asio::awaitable<void> KeychainProxy::remote_delete_all_keys() {
  std::string command = "delete_all_keys";
  auto [response, success] = co_await get_response_for_request(command, Json(Json::object()));
  // A successful reply holds nothing that is read; returning without an exception is the whole
  // result.
  if (!success) refused(response, command);
}

asio::awaitable<void> KeychainProxy::remote_delete_key_by_fingerprint(std::uint32_t fingerprint) {
  std::string command = "delete_key_by_fingerprint";
  Json data{{"fingerprint", fingerprint}};
  auto [response, success] = co_await get_response_for_request(command, std::move(data));
  if (!success) refused(response, command);
}

asio::awaitable<std::vector<PrivateKeyWithEntropy>> KeychainProxy::remote_get_all_private_keys() {
  std::string command = "get_all_private_keys";
  auto [response, success] = co_await get_response_for_request(command, Json(Json::object()));
  if (!success) refused(response, command);
  const std::string c = reply_command(response);
  const Json& data = reply_data(response);
  const auto keys = data.find("private_keys");
  // A missing list is an error, while an empty one is valid and gives an empty vector.
  if (keys == data.end() || !keys->is_array()) malformed(log_, "Missing private_keys in " + c + " response");
  std::vector<PrivateKeyWithEntropy> out;
  for (const Json& item : *keys) {
    const auto pk = item.is_object() ? text_member(item, "pk") : std::nullopt;
    const auto entropy = item.is_object() ? text_member(item, "entropy") : std::nullopt;
    // An incomplete entry is logged and left out, so of three entries with one lacking its entropy
    // two keys can come back. An entry whose "pk" or "entropy" is no text is different:
    // text_member() throws and the whole call fails.
    if (!pk || !entropy) {
      log_->error("Missing pk and/or ent in {} response", c);
      continue;
    }
    if (auto key = key_from_entropy(log_, *pk, *entropy))
      out.emplace_back(std::move(*key), ruvo::util::keyring_yaml::from_hex(*entropy));
  }
  co_return out;
}

asio::awaitable<std::optional<qvrx_rs::PrivateKey>> KeychainProxy::remote_get_first_private_key() {
  std::string command = "get_first_private_key";
  auto [response, success] = co_await get_response_for_request(command, Json(Json::object()));
  if (!success) refused(response, command);
  const std::string c = reply_command(response);
  const Json& data = reply_data(response);
  const auto key = data.find("private_key");
  if (key == data.end() || !key->is_object()) malformed(log_, "Missing private_key in " + c + " response");
  const auto pk = text_member(*key, "pk");
  const auto entropy = text_member(*key, "entropy");
  // With a single key there is nothing to fall back on, so a missing member fails the call, where
  // remote_get_all_private_keys() would skip the entry.
  if (!pk || !entropy) malformed(log_, "Missing pk and/or ent in " + c + " response");
  co_return key_from_entropy(log_, *pk, *entropy);
}

asio::awaitable<std::optional<AddedKey>> KeychainProxy::remote_get_key_for_fingerprint(
    std::optional<std::uint32_t> fingerprint, bool private_key) {
  std::string command = "get_key_for_fingerprint";
  // A null fingerprint is sent explicitly and asks for the first key.
  Json data{{"fingerprint", fingerprint ? Json(*fingerprint) : Json(nullptr)}, {"private", private_key}};
  auto [response, success] = co_await get_response_for_request(command, std::move(data));
  if (!success) refused(response, command);
  const std::string c = reply_command(response);
  const Json& reply = reply_data(response);
  const auto pk = text_member(reply, "pk");
  const auto entropy = text_member(reply, "entropy");
  // Entropy is required only for a private key; a public reply may leave it out.
  if (!pk || (private_key && !entropy)) malformed(log_, "Missing pk and/or ent in " + c + " response");
  std::optional<AddedKey> result;
  std::uint32_t got = 0;
  if (private_key) {
    auto key = key_from_entropy(log_, *pk, *entropy);
    if (!key) co_return std::nullopt;
    // Taken from the rebuilt key and not from a number in the reply, so the comparison below tests
    // the very key that is returned.
    got = key->get_g1().get_fingerprint();
    result = AddedKey(std::move(*key));
  } else {
    // Here `pk` is read as hex only; the Bech32m form that public_key_from_text() takes is not
    // accepted.
    const auto public_key = qvrx_rs::G1Element::from_bytes(ruvo::util::keyring_yaml::from_hex(*pk));
    got = public_key.get_fingerprint();
    result = AddedKey(public_key);
  }
  // A daemon that answers with another key would have plots made with it.
  if (fingerprint && got != *fingerprint)
    malformed(log_, "Key of fingerprint " + std::to_string(got) + " in " + c + " response for fingerprint " +
                        std::to_string(*fingerprint));
  co_return result;
}

asio::awaitable<std::optional<KeyData>> KeychainProxy::remote_get_key(std::uint32_t fingerprint, bool include_secrets) {
  std::string command = "get_key";
  Json request{{"fingerprint", fingerprint}, {"include_secrets", include_secrets}};
  auto [response, success] = co_await get_response_for_request(command, std::move(request));
  if (!success) refused(response, command);
  const std::string c = reply_command(response);
  const Json& data = reply_data(response);
  const auto key = data.find("key");
  if (key == data.end() || !key->is_object()) malformed(log_, "Missing key in " + c + " response");
  KeyData record = KeyData::from_json_dict(nlohmann::json(*key));
  // Asked for 111 and answered with a record of 222, this throws KeychainMalformedResponse and
  // hands nothing out.
  if (record.fingerprint().value() != fingerprint)
    malformed(log_, "Key of another fingerprint in " + c + " response for fingerprint " + std::to_string(fingerprint));
  co_return record;
}

asio::awaitable<std::vector<KeyData>> KeychainProxy::remote_get_keys(bool include_secrets) {
  std::string command = "get_keys";
  Json request{{"include_secrets", include_secrets}};
  auto [response, success] = co_await get_response_for_request(command, std::move(request));
  if (!success) refused(response, command);
  const std::string c = reply_command(response);
  const Json& data = reply_data(response);
  const auto keys = data.find("keys");
  if (keys == data.end() || !keys->is_array()) malformed(log_, "Missing keys in " + c + " response");
  std::vector<KeyData> out;
  // Entries are not skipped here: if from_json_dict() throws for one of them, the whole call
  // fails.
  for (const Json& item : *keys) out.push_back(KeyData::from_json_dict(nlohmann::json(item)));
  co_return out;
}

// ---- Module functions -----------------------------------------------------------------

asio::awaitable<std::shared_ptr<KeychainProxy>> connect_to_keychain(std::string self_hostname, std::uint16_t daemon_port,
                                                                    int daemon_heartbeat,
                                                                    std::shared_ptr<asio::ssl::context> ssl_context,
                                                                    Logger log, std::optional<std::string> user,
                                                                    std::optional<std::string> service,
                                                                    DaemonLinkTiming timing) {
  // The null keychain argument is what makes this a remote proxy.
  auto proxy = std::make_shared<KeychainProxy>(std::move(log), daemon_url(self_hostname, daemon_port),
                                               std::move(ssl_context), nullptr, std::move(user), std::move(service),
                                               daemon_heartbeat);
  // Must precede start(), which takes its connect time limit from these values.
  proxy->set_timing(std::move(timing));
  // If this throws on a timeout, start() has already closed the proxy, so there is nothing to tidy
  // up here.
  co_await proxy->start();
  co_return proxy;
}

asio::awaitable<std::shared_ptr<KeychainProxy>> connect_to_keychain_and_validate(std::filesystem::path root_path,
                                                                                 Logger log,
                                                                                 std::optional<std::string> user,
                                                                                 std::optional<std::string> service,
                                                                                 DaemonLinkTiming timing) {
  // Declared outside the try block so that the proxy can be closed after it; closing needs
  // co_await, which a catch handler does not allow.
  std::shared_ptr<KeychainProxy> proxy;
  std::string failure;
  bool failed = false;
  try {
    const YAML::Node config = ruvo::util::load_config(root_path, "config.yaml", ruvo::util::OnMissingConfig::raise);
    // Configured paths are joined to root_path: with root /r the value "ssl/ca.crt" gives
    // /r/ssl/ca.crt, while an absolute value replaces the root, as operator/ does. A missing entry
    // makes as() throw, which ends up in the handlers below.
    const auto path_of = [&](const char* section, const char* key) {
      return root_path / config[section][key].as<std::string>();
    };
    auto context = std::make_shared<asio::ssl::context>(ruvo::server::ssl_context_for_client(
        path_of("private_ssl_ca", "crt"), path_of("private_ssl_ca", "key"), path_of("daemon_ssl", "private_crt"),
        path_of("daemon_ssl", "private_key"), true, log));
    const int heartbeat = config["daemon_heartbeat"] ? config["daemon_heartbeat"].as<int>() : 300;
    // `proxy` is assigned only once the link is up. When the connection fails it stays null and
    // the close at the end is skipped.
    proxy = co_await connect_to_keychain(config["self_hostname"].as<std::string>(),
                                         config["daemon_port"].as<std::uint16_t>(), heartbeat, std::move(context), log,
                                         std::move(user), std::move(service), std::move(timing));
    const Json reply = co_await proxy->ping();
    const Json& data = reply_data(reply);
    // A missing "value" reads as null and does not equal "pong". Any other answer falls through
    // with `failed` still false, so nothing is printed, the proxy is closed and none is returned.
    if (data.value("value", Json()) == "pong") co_return proxy;
  } catch (const boost::system::system_error& error) {
    // Rethrown so that a cancelled caller stops, instead of being told that the daemon has not
    // started.
    if (is_cancellation(error)) throw;
    failed = true;
    failure = error.what();
  } catch (const std::exception& error) {
    failed = true;
    failure = error.what();
  }
  if (failed) std::cout << "Keychain(daemon) not started yet: " << failure << std::endl;
  // A proxy that is not handed out is closed: no reconnect loop without owner.
  if (proxy) co_await proxy->close();
  co_return nullptr;
}

}  // namespace ruvo::daemon
