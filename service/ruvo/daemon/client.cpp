/*
 * Connects to the daemon, sends it JSON requests and hands each reply to the coroutine waiting for
 * that request id. start() opens the socket through a cancellable task and leaves a Link served by
 * two tasks. get() registers a waiting entry and queues a frame; the writer sends it, and the
 * reader stores the reply and wakes the entry's timer. Failures of the link meet in Link::end(),
 * which wakes the waiting requests. The state has no locks, so it must be used on one event loop
 * thread, and a proxy must be owned by a shared_ptr before start().
 */
#include "ruvo/daemon/client.hpp"

#include <iostream>
#include <map>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/streamable_json.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace ruvo::daemon {

namespace asio = boost::asio;
using ruvo::server::AsyncEvent;
using ruvo::server::AsyncQueue;
using ruvo::server::BeastWsTransport;

namespace {

const char* const kNotConnected = "Websocket is not connected";

// The logger is made on first use and then kept, so it does not depend on the initialisation order
// of other static objects.
const Logger& client_log() {
  static const Logger log = get_logger("ruvo.daemon.client");
  return log;
}

struct ParsedUri {
  std::string host;
  std::uint16_t port = 0;
  std::string target = "/";
};

ParsedUri parse_uri(const std::string& uri) {
  constexpr std::string_view scheme = "wss://";
  const auto invalid = [&] { return ruvo::ValueError("Invalid daemon URI: " + uri); };
  if (uri.rfind(scheme, 0) != 0) throw invalid();
  std::string_view rest = std::string_view(uri).substr(scheme.size());
  ParsedUri out;
  std::size_t host_end = 0;
  if (!rest.empty() && rest.front() == '[') {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos) throw invalid();
    // The brackets are dropped here, since the certificate check needs the bare address; host_end
    // then moves to the character after ']'.
    out.host = std::string(rest.substr(1, host_end - 1));
    ++host_end;
  } else {
    // The first colon ends the host, so an IPv6 literal without brackets cannot pass: "::1:55400"
    // leaves an empty host, and "fe80::1:55400" leaves ":1:55400" as the port text.
    host_end = rest.find(':');
    if (host_end == std::string_view::npos) throw invalid();
    out.host = std::string(rest.substr(0, host_end));
  }
  // The colon test matters for the bracketed form, where "[::1]" or "[::1]x" would otherwise get
  // through to the port.
  if (out.host.empty() || host_end >= rest.size() || rest[host_end] != ':') throw invalid();
  rest = rest.substr(host_end + 1);
  const std::size_t path = rest.find('/');
  const std::string_view digits = rest.substr(0, path);
  // At most five digits reach std::stoul, so it cannot throw out of range; 99999 still gets that
  // far and is refused by the test below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    throw invalid();
  const unsigned long port = std::stoul(std::string(digits));
  if (port == 0 || port > 65535) throw invalid();
  out.port = static_cast<std::uint16_t>(port);
  if (path != std::string_view::npos) out.target = std::string(rest.substr(path));
  return out;
}

// Without a context of the caller's: the system's roots and the host's name
// (or address) checked against the certificate.
std::shared_ptr<asio::ssl::context> verifying_context(const std::string& host) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(asio::ssl::verify_peer);
  // This pointer is borrowed from the context, which keeps ownership; it must not be freed here.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context->native_handle());
  // Parsing serves just to tell an address from a name, because OpenSSL matches the two against
  // different entries of the certificate.
  boost::system::error_code not_an_address;
  (void)asio::ip::make_address(host, not_an_address);
  if (not_an_address)
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  else
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  return context;
}

// The timer lives in the coroutine's frame, so it lasts for the whole wait, and cancelling the
// coroutine aborts it.
asio::awaitable<void> real_sleep(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Cancellation arrives as an ordinary system_error. Handlers use this test to pass it on instead
// of treating it as a failed connection.
bool is_cancellation(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

}  // namespace

std::string daemon_url(const std::string& host, std::uint16_t port) {
  // The search for a colon comes first, so front() is never called on an empty host. "::1" becomes
  // "[::1]", while a host already in brackets is left alone.
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return "wss://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// ---- The link: one reader, one writer, the table of waiting requests --------

struct DaemonProxy::Link {
  enum class State { open, closed };

  // One waiting request: its timer expires at the request's deadline and
  // is cancelled to wake it early (a reply came, or it can get none). One
  // timer per request and no helper tasks: the request path is the link's
  // hot path.
  struct Waiting {
    Waiting(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline)
        : timer(executor, deadline) {}
    // Cancelling reaches only a wait that is already pending, so the outcome must be stored before
    // this call and get() must look at it before it waits.
    void wake() { timer.cancel(); }
    std::optional<Json> reply;
    bool unanswerable = false;  // its frame was not written, or the link ended
    asio::steady_timer timer;
  };
  // The request travels with its text so that the writer can fail exactly this one if the frame is
  // not sent.
  struct Frame {
    std::string text;
    std::shared_ptr<Waiting> request;
  };

  Link(std::shared_ptr<BeastWsTransport> t, const asio::any_io_executor& executor)
      : transport(std::move(t)), outgoing(executor), reader_done(executor) {}

  // Every waiting request fails at once; nothing more is written.
  void end() {
    // The reader, the writer, close_link() and the destructor can each get here; only the first
    // call acts, so on_end runs at most once.
    if (state == State::closed) return;
    state = State::closed;
    // Cancelling a timer queues its handler rather than resuming get() inside this loop, so no
    // entry is erased from the map while it is being walked.
    for (auto& [id, waiting] : waiting_requests) {
      waiting->unanswerable = true;
      waiting->wake();
    }
    // The empty item is the writer's signal to stop; without it the writer would stay suspended in
    // pop().
    outgoing.push(std::nullopt);
    // Called last, so the callback already sees a closed link and failed requests.
    if (on_end) on_end();
  }

  State state = State::open;
  std::shared_ptr<BeastWsTransport> transport;
  AsyncQueue<std::optional<Frame>> outgoing;
  // Keyed by request id. get() adds and erases the entries; the reader and end() only look them up
  // and mark them.
  std::map<std::string, std::shared_ptr<Waiting>> waiting_requests;
  AsyncEvent reader_done;
  std::function<void()> on_end;
};

namespace {

// Holds the Link by shared_ptr but not the proxy, so a running reader does not stop an abandoned
// proxy from being destroyed.
asio::awaitable<void> read_link(std::shared_ptr<DaemonProxy::Link> link) {
  for (;;) {
    const ruvo::server::WsItem item = co_await link->transport->receive();
    if (item.kind != ruvo::server::WsItemKind::text) break;
    const std::string text(item.data.begin(), item.data.end());
    Json message;
    try {
      message = ruvo::util::parse_json(text);
    } catch (const std::exception& error) {
      // The parser's text quotes the frame, which may carry entropy.
      client_log()->warn("Daemon link ended: a text frame of {} bytes is not JSON ({})", text.size(),
                            ruvo::util::short_kind_name(error));
      break;
    }
    const auto id = message.is_object() ? message.find("request_id") : message.end();
    if (!message.is_object() || id == message.end()) {
      client_log()->warn("Daemon link ended: a text frame of {} bytes is no message with a request_id",
                            text.size());
      break;
    }
    // An id that is not a string can match no entry, so the message is skipped and the link stays
    // up, unlike a message without any id.
    if (!id->is_string()) continue;
    const auto waiting = link->waiting_requests.find(id->get<std::string>());
    if (waiting == link->waiting_requests.end()) continue;  // nobody waits for it (any more)
    // `id` points into `message`, so the look-up above has to be finished before the message is
    // moved. The reply is stored before the wake, since the woken coroutine tests it first.
    waiting->second->reply = std::move(message);
    waiting->second->wake();
  }
  // Requests are failed before the closing handshake, so they do not have to wait for the daemon's
  // side of it.
  link->end();
  try {
    co_await link->transport->close(ruvo::server::kCloseNormal, {});
  } catch (const boost::system::system_error& error) {
    link->transport->close_socket();
    // Must be set before the rethrow, or a coroutine in wait_for_link_end() would go on waiting.
    link->reader_done.set();
    if (is_cancellation(error)) throw;
  }
  link->reader_done.set();
}

asio::awaitable<void> write_link(std::shared_ptr<DaemonProxy::Link> link) {
  for (;;) {
    std::optional<DaemonProxy::Link::Frame> frame = co_await link->outgoing.pop();
    if (!frame) break;
    // Frames can sit in the queue ahead of the end marker when the link closes. They are failed
    // here one by one until the marker is reached.
    if (link->state != DaemonProxy::Link::State::open) {
      frame->request->unanswerable = true;
      frame->request->wake();
      continue;
    }
    try {
      co_await link->transport->send_text(std::move(frame->text));
    } catch (const boost::system::system_error& error) {
      if (is_cancellation(error)) throw;
      // Ending the link fails every waiting request, this one among them.
      client_log()->warn("Daemon link ended: a write failed ({})", error.code().message());
      // end() also queues the marker, so the loop needs no exit here: it drains what is left and
      // then stops.
      link->end();
      link->transport->close_socket();
    }
  }
  // Frames queued behind the end are never written.
  while (!link->outgoing.empty()) {
    auto frame = co_await link->outgoing.pop();
    if (frame) {
      frame->request->unanswerable = true;
      frame->request->wake();
    }
  }
}

}  // namespace

// ---- DaemonProxy ----------------------------------------------------------------

DaemonProxy::DaemonProxy(std::string uri, std::shared_ptr<asio::ssl::context> ssl_context, int heartbeat,
                         std::int64_t max_message_size)
    : uri_(std::move(uri)),
      ssl_context_(std::move(ssl_context)),
      heartbeat_(heartbeat),
      max_message_size_(max_message_size) {}

// A destructor cannot await a closing handshake, so the socket is simply closed. The weak pointer
// in on_end has expired by now, so link_ended() is not called on a half-destroyed object.
DaemonProxy::~DaemonProxy() {
  if (link_) {
    link_->end();
    link_->transport->close_socket();
  }
}

// Affects later attempts, sleeps and requests; a request already waiting keeps the deadline it was
// given.
void DaemonProxy::set_timing(DaemonLinkTiming timing) { timing_ = std::move(timing); }

WsRpcMessage DaemonProxy::format_request(std::string command, Json data) {
  return create_payload_dict(std::move(command), std::move(data), "client", "daemon");
}

bool DaemonProxy::connected() const noexcept { return link_ && link_->state == Link::State::open; }

// An entry counts until its get() has finished unwinding, so the number may stay above zero for a
// moment after the link ended.
std::size_t DaemonProxy::waiting_requests() const noexcept { return link_ ? link_->waiting_requests.size() : 0; }

asio::awaitable<void> DaemonProxy::open_link() {
  const ParsedUri target = parse_uri(uri_);
  // Built on the first attempt and kept, so later attempts reuse it. The name check is bound to
  // this URI's host.
  if (!ssl_context_) ssl_context_ = verifying_context(target.host);
  ruvo::server::BeastWsOptions options;
  options.max_message_size = static_cast<std::size_t>(max_message_size_);
  options.heartbeat = std::chrono::seconds(heartbeat_);
  auto transport = co_await ruvo::server::open_client_websocket(*ssl_context_, target.host, target.port, target.target,
                                                                timing_.connect_timeout, options);
  auto executor = co_await asio::this_coro::executor;
  // link_ is replaced only once the connection is open; a failed attempt throws above and leaves
  // it as it was.
  link_ = std::make_shared<Link>(transport, executor);
  // The proxy owns the Link and the Link owns this callback, so a strong pointer would form a
  // cycle and neither would be freed.
  std::weak_ptr<DaemonProxy> weak = weak_from_this();
  link_->on_end = [weak] {
    if (auto self = weak.lock()) self->link_ended();
  };
  ruvo::util::create_referenced_task(executor, read_link(link_), std::string("daemon link reader"), true);
  ruvo::util::create_referenced_task(executor, write_link(link_), std::string("daemon link writer"), true);
}

asio::awaitable<void> DaemonProxy::wait_for_link_end() {
  // The local copy keeps the Link and its event alive if close_link() resets link_ during the
  // wait.
  const auto link = link_;
  if (!link) co_return;
  co_await link->reader_done.wait();
}

asio::awaitable<void> DaemonProxy::close_link() {
  // Taken out of the member before anything suspends: a second call finds no link and returns, and
  // connected() is false from here on.
  const auto link = std::move(link_);
  link_.reset();
  if (!link) co_return;
  link->end();
  try {
    co_await link->transport->close(ruvo::server::kCloseNormal, {});
  } catch (const boost::system::system_error& error) {
    // If the handshake fails or is cancelled, the socket is still closed before the error is
    // passed on.
    link->transport->close_socket();
    if (is_cancellation(error)) throw;
  }
}

struct DaemonProxy::Attempt {
  ruvo::util::Task<void> task;
};

namespace {

// The step's task keeps its proxy alive: it may outlive the waiting start().
asio::awaitable<void> run_for(std::shared_ptr<DaemonProxy> proxy, asio::awaitable<void> step) {
  (void)proxy;
  co_await std::move(step);
}

}  // namespace

// Runs the step as a task of its own and waits for it. The task is kept in attempt_, which gives
// cancel_attempt() something to cancel from outside the waiting coroutine.
asio::awaitable<void> DaemonProxy::cancellable(asio::awaitable<void> step, const char* name) {
  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>();
  attempt->task = ruvo::util::create_referenced_task(executor, run_for(shared_from_this(), std::move(step)),
                                                     std::string(name), true);
  attempt_ = attempt;
  struct Forget {
    DaemonProxy& proxy;
    const std::shared_ptr<Attempt>& attempt;
    ~Forget() {
      // Clears the member only if it still holds this attempt, so a newer one is not forgotten by
      // mistake.
      if (proxy.attempt_ == attempt) proxy.attempt_.reset();
    }
  } forget{*this, attempt};
  co_await attempt->task.wait();
}

asio::awaitable<void> DaemonProxy::connect_attempt() {
  auto step = open_link();
  co_await cancellable(std::move(step), "daemon connect attempt");
}

void DaemonProxy::cancel_attempt() {
  if (attempt_ && !attempt_->task.done()) attempt_->task.cancel();
}

// A call while the link is up skips the loop and returns at once. Otherwise attempts alternate
// with back-off sleeps, and phase_ is read again after each suspension because close() may have
// changed it meanwhile.
asio::awaitable<void> DaemonProxy::start(bool wait_for_start) {
  (void)parse_uri(uri_);  // a malformed URI is the caller's fault, not a daemon that is away
  if (phase_ == Phase::starting) throw ruvo::RuntimeError("start() is under way already");
  if (phase_ == Phase::closed) throw ruvo::RuntimeError("Failed to connect to daemon");
  phase_ = Phase::starting;
  // However start() ends on its own (failure, the caller's cancellation),
  // a later start() may try again; close() alone makes the phase final.
  struct Settle {
    Phase& phase;
    // Acts only while the phase is still starting, so neither started nor closed is overwritten.
    ~Settle() {
      if (phase == Phase::starting) phase = Phase::created;
    }
  } settle{phase_};
  // The doubling gives 2, 4, 8, 16 and 32; the next value, 64, is above 60 and ends the loop,
  // which makes five attempts.
  for (int backoff = 2; !connected() && backoff <= 60 && phase_ == Phase::starting; backoff *= 2) {
    // Every failure of an attempt (resolve, TCP, TLS, upgrade, time limit)
    // counts as a daemon that is not there yet; close() cuts it short.
    bool failed = false;
    try {
      co_await connect_attempt();
    } catch (const boost::system::system_error& error) {
      // An abort with the phase not closed came from the caller and must propagate. One caused by
      // close() counts as a failed attempt, and the phase test below ends the loop.
      if (is_cancellation(error) && phase_ != Phase::closed) throw;
      failed = true;
    }
    if (!failed || phase_ != Phase::starting) continue;
    if (!wait_for_start) break;
    auto sleep = timing_.sleep ? timing_.sleep(std::chrono::seconds(backoff)) : real_sleep(std::chrono::seconds(backoff));
    try {
      co_await cancellable(std::move(sleep), "daemon connect back-off");
    } catch (const boost::system::system_error& error) {
      // A sleep cut short by close() is not an error of its own; the loop condition sees the
      // closed phase and start() fails further down.
      if (!is_cancellation(error) || phase_ != Phase::closed) throw;
    }
  }
  if (!connected() || phase_ != Phase::starting) {
    // After close() this closes only a link that an attempt opened as it was
    // being cancelled; close() closed any other.
    co_await close_link();
    throw ruvo::RuntimeError("Failed to connect to daemon");
  }
  phase_ = Phase::started;
}

asio::awaitable<Json> DaemonProxy::get(const WsRpcMessage& request) {
  // The copy keeps this Link for the whole call, even if the proxy drops it or opens another one
  // meanwhile.
  const auto link = link_;
  if (!link || link->state != Link::State::open) throw ruvo::RuntimeError(kNotConnected);
  const std::string id = request.request_id;
  if (link->waiting_requests.count(id)) throw ruvo::RuntimeError("Request " + id + " is already waiting");
  // Serialised before the entry is added, so an exception here leaves nothing behind in the table.
  std::string text = ruvo::util::dict_to_json_str(request.to_json());
  auto executor = co_await asio::this_coro::executor;
  // The deadline is fixed before the frame is queued, so time spent behind other frames counts
  // against the reply limit.
  auto waiting = std::make_shared<Link::Waiting>(executor, std::chrono::steady_clock::now() + timing_.reply_timeout);
  link->waiting_requests.emplace(id, waiting);
  // The entry goes on every way out: reply, failure, time-out, cancellation.
  struct Remove {
    std::shared_ptr<Link> link;
    std::string id;
    ~Remove() { link->waiting_requests.erase(id); }
  } remove{link, id};

  link->outgoing.push(Link::Frame{std::move(text), waiting});
  for (;;) {
    // Tested before waiting, because a wake that found no wait pending would otherwise go
    // unnoticed until the deadline.
    if (waiting->reply) co_return std::move(*waiting->reply);
    if (waiting->unanswerable) throw ruvo::RuntimeError(kNotConnected);
    const auto [expiry] = co_await waiting->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The outcome is tested before the expiry, so a reply that arrives just as the timer runs out
    // is still returned.
    if (waiting->reply) co_return std::move(*waiting->reply);
    if (waiting->unanswerable) throw ruvo::RuntimeError(kNotConnected);
    // No error code means the timer really expired; an aborted wait carries one and goes on to the
    // cancellation check.
    if (!expiry) throw ruvo::RuntimeError("No response from daemon for request_id: " + id);
    // Woken without an outcome: the caller's cancellation ends the wait.
    co_await ruvo::server::detail::throw_if_cancelled();
  }
}

asio::awaitable<void> DaemonProxy::close() {
  // Set before cancelling, because start() uses the phase to tell this abort from one made by its
  // caller.
  phase_ = Phase::closed;
  cancel_attempt();
  co_await close_link();
}

// Like the commands below, it keeps the request in a local: get() takes it by reference and reads
// it after this coroutine has suspended.
asio::awaitable<Json> DaemonProxy::ping() {
  auto request = format_request("ping", Json::object());
  co_return co_await get(request);
}

asio::awaitable<Json> DaemonProxy::get_version() {
  auto request = format_request("get_version", Json::object());
  co_return co_await get(request);
}

asio::awaitable<Json> DaemonProxy::get_network_info() {
  auto request = format_request("get_network_info", Json::object());
  co_return co_await get(request);
}

asio::awaitable<Json> DaemonProxy::start_service(std::string service_name) {
  auto request = format_request("start_service", Json{{"service", std::move(service_name)}});
  co_return co_await get(request);
}

asio::awaitable<Json> DaemonProxy::stop_service(std::string service_name, int delay_before_kill) {
  (void)delay_before_kill;
  auto request = format_request("stop_service", Json{{"service", std::move(service_name)}});
  co_return co_await get(request);
}

asio::awaitable<bool> DaemonProxy::boolean_query(std::string command, Json data) {
  // `command` is copied rather than moved, since it also names the member to look for in the reply
  // and appears in the error text.
  auto request = format_request(command, std::move(data));
  const Json reply = co_await get(request);
  const auto data_it = reply.find("data");
  if (data_it == reply.end()) throw ruvo::KeyError("'data'");
  // The member decides whenever it is present, even beside a "success" of false; the refusal test
  // runs only without it.
  if (const auto it = data_it->find(command); it != data_it->end()) co_return ruvo::util::json_truth(*it);
  // A refusal must not read as "no": it is a failure with the daemon's text.
  const auto success = data_it->find("success");
  const auto error = data_it->find("error");
  // A null "error" counts as none. {"success": false} alone gives the text "refused", {"error":
  // "x"} gives "x", and {"success": true} falls through to false.
  const bool refused = (success != data_it->end() && success->is_boolean() && !success->get<bool>()) ||
                       (error != data_it->end() && !error->is_null());
  if (refused) {
    std::string text = error == data_it->end() || error->is_null() ? std::string("refused")
                       : error->is_string()                     ? error->get<std::string>()
                                                                : error->dump();
    throw ruvo::RuntimeError(command + " failed with error: " + text);
  }
  co_return false;
}

asio::awaitable<bool> DaemonProxy::is_running(std::string service_name) {
  std::string command = "is_running";
  Json data{{"service", std::move(service_name)}};
  co_return co_await boolean_query(std::move(command), std::move(data));
}

asio::awaitable<bool> DaemonProxy::is_keyring_locked() {
  std::string command = "is_keyring_locked";
  co_return co_await boolean_query(std::move(command), Json::object());
}

asio::awaitable<Json> DaemonProxy::unlock_keyring(std::string passphrase) {
  auto request = format_request("unlock_keyring", Json{{"key", std::move(passphrase)}});
  co_return co_await get(request);
}

asio::awaitable<Json> DaemonProxy::exit() {
  auto request = format_request("exit", Json::object());
  co_return co_await get(request);
}

asio::awaitable<Json> DaemonProxy::get_keys_for_plotting(std::optional<std::vector<std::uint32_t>> fingerprints) {
  Json data = Json::object();
  // An empty list is treated like no list: the member is left out of the request.
  if (fingerprints && !fingerprints->empty()) data["fingerprints"] = *fingerprints;
  auto request = format_request("get_keys_for_plotting", std::move(data));
  co_return co_await get(request);
}

// ---- Entry points -------------------------------------------------------------------

std::uint16_t daemon_port_setting(const nlohmann::json& value) {
  const bool whole = value.is_number_integer();
  // Each integer kind is compared in its own 64-bit type, so nothing is narrowed before the range
  // is known. 55400.0 and "55400" are not integers in JSON terms and are refused.
  const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535
                        : whole                   ? value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 65535
                                                  : false;
  if (!in_range) throw ruvo::ValueError("daemon_port " + value.dump() + " is not a port (a whole number from 1 to 65535)");
  return static_cast<std::uint16_t>(value.get<std::int64_t>());
}

asio::awaitable<std::shared_ptr<DaemonProxy>> connect_to_daemon(std::string self_hostname, std::uint16_t daemon_port,
                                                                std::int64_t max_message_size,
                                                                std::shared_ptr<asio::ssl::context> ssl_context,
                                                                int heartbeat, bool wait_for_start,
                                                                DaemonLinkTiming timing) {
  auto proxy = std::make_shared<DaemonProxy>(daemon_url(self_hostname, daemon_port), std::move(ssl_context),
                                             heartbeat, max_message_size);
  // The timing must be in place before start(), which reads the connect limit and the sleep
  // function from it.
  proxy->set_timing(std::move(timing));
  co_await proxy->start(wait_for_start);
  co_return proxy;
}

asio::awaitable<std::shared_ptr<DaemonProxy>> connect_to_daemon_and_validate(std::filesystem::path root_path,
                                                                             nlohmann::json config, bool quiet,
                                                                             bool wait_for_start,
                                                                             DaemonLinkTiming timing) {
  // Declared outside the try block so that it can still be closed after the handlers, where
  // co_await is not allowed.
  std::shared_ptr<DaemonProxy> proxy;
  try {
    const auto port = daemon_port_setting(config.at("daemon_port"));
    const std::int64_t max_message_size = config.value("daemon_max_message_size", kDefaultDaemonMaxMessageSize);
    const int heartbeat = config.value("daemon_heartbeat", 300);
    const auto cert = root_path / config.at("daemon_ssl").at("private_crt").get<std::string>();
    const auto key = root_path / config.at("daemon_ssl").at("private_key").get<std::string>();
    const auto ca_cert = root_path / config.at("private_ssl_ca").at("crt").get<std::string>();
    const auto ca_key = root_path / config.at("private_ssl_ca").at("key").get<std::string>();
    auto context = std::make_shared<asio::ssl::context>(ruvo::server::ssl_context_for_client(ca_cert, ca_key, cert, key));
    proxy = co_await connect_to_daemon(config.at("self_hostname").get<std::string>(), port, max_message_size,
                                       std::move(context), heartbeat, wait_for_start, std::move(timing));
    const Json reply = co_await proxy->ping();
    const auto data = reply.find("data");
    // Only a "pong" hands the proxy out. Any other reply falls through to the close at the end,
    // without a message.
    if (data != reply.end() && data->is_object() && data->value("value", Json()) == "pong") co_return proxy;
  } catch (const boost::system::system_error& error) {
    // Leaving this way drops the last local reference, and the destructor closes the socket.
    if (is_cancellation(error)) throw;
    if (!quiet) std::cout << "Daemon not started yet" << std::endl;
  } catch (const ruvo::ValueError& error) {
    // A setting the user must mend: said in the log, not only "not started".
    client_log()->error("{}", error.what());
    if (!quiet) std::cout << "Daemon not started yet" << std::endl;
  } catch (const std::exception&) {
    if (!quiet) std::cout << "Daemon not started yet" << std::endl;
  }
  // A proxy that is not handed out is closed: no socket or task without owner.
  if (proxy) co_await proxy->close();
  co_return nullptr;
}

asio::awaitable<void> acquire_connection_to_daemon(
    std::filesystem::path root_path, nlohmann::json config,
    std::function<asio::awaitable<void>(std::shared_ptr<DaemonProxy>)> body, bool quiet) {
  auto proxy = co_await connect_to_daemon_and_validate(std::move(root_path), std::move(config), quiet);
  std::exception_ptr cancellation;
  try {
    // The call itself is inside the try block, so a body that throws before returning its
    // awaitable is handled too. The body must accept a null proxy.
    auto run = body(proxy);
    co_await std::move(run);
  } catch (const boost::system::system_error& error) {
    if (is_cancellation(error))
      cancellation = std::current_exception();
    else
      std::cout << "Exception occurred while communicating with the daemon: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    std::cout << "Exception occurred while communicating with the daemon: " << error.what() << std::endl;
  }
  // The cancellation was stored because a handler cannot await; the proxy is closed first and the
  // exception rethrown afterwards.
  if (proxy) co_await proxy->close();
  if (cancellation) std::rethrow_exception(cancellation);
}

}  // namespace ruvo::daemon
