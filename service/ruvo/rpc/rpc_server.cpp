/*
 * Serves the endpoints of one RpcApi in two ways: as POST routes of a web server, and as commands
 * that arrive over a websocket link to the daemon. start_rpc_server creates the server, starts
 * listening, registers for the node's state changes and may start link_loop, which dials, runs one
 * session and dials again after a pause. Replies and state changes share the link's queue, which a
 * single writer coroutine drains. For shutdown, close raises the flag that ends the loop, and
 * await_closed then ends the link and waits for the web server and the loop.
 */
#include "ruvo/rpc/rpc_server.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>

#include <openssl/ssl.h>

#include <boost/asio/steady_timer.hpp>
#include <spdlog/sinks/sink.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/daemon/ws_message.hpp"
#include "ruvo/rpc/util.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/peer_connection.hpp"
#include "ruvo/server/time_limit.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/server/web_server.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/config_overrides.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/log_format.hpp"
#include "ruvo/util/logging.hpp"
#include "ruvo/util/network.hpp"
#include "ruvo/util/ruvo_version.hpp"

namespace ruvo::rpc {

namespace asio = boost::asio;
using server::AsyncEvent;
using server::BeastWsTransport;

namespace {

// Sessions of the RPC server's clients stay in a small cache of the server
// (the oldest make room), and a client gets one ticket per connection,
// naming its cache entry: a self-contained ticket would encode the session,
// and with it the client's certificate, then decode it again, for every
// ticket issued and every one redeemed (two per connection by default).
constexpr long kRpcSessionCacheSize = 256;

void keep_sessions_on_server(asio::ssl::context& context) {
  SSL_CTX* native = context.native_handle();
  // Under TLS 1.3 this option does not stop tickets but makes them stateful, so a ticket is of use
  // only together with the cache enabled on the next lines. Connections copy these settings when
  // they are made, so they must be in place before the context is used.
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(native, kRpcSessionCacheSize);
  SSL_CTX_set_num_tickets(native, 1);
}

const Logger& rpc_log() {
  static const Logger log = get_logger("ruvo.rpc.rpc_server");
  return log;
}

// The result refers into `section`, which must outlive it. A section that is no object fails like
// a missing key, so nested lookups can be chained and the error names the key that was wanted.
const nlohmann::json& config_key(const nlohmann::json& section, const std::string& key) {
  if (!section.is_object()) throw ruvo::KeyError(key);
  const auto it = section.find(key);
  if (it == section.end()) throw ruvo::KeyError(key);
  return *it;
}

// A missing key gives a KeyError, a key with a value of another type a TypeError.
std::string config_text(const nlohmann::json& section, const std::string& key) {
  const nlohmann::json& value = config_key(section, key);
  if (!value.is_string()) throw ruvo::TypeError(key + " is not a text");
  return value.get<std::string>();
}

// The text a stored value reads as: booleans as "True"/"False".
std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// Cancellations must be told from ordinary failures wherever an exception is caught here: they are
// rethrown, the others are logged or turned into a reply.
bool is_cancellation(const std::exception_ptr& error) { return util::is_cancellation(error); }


// The timer lives in the coroutine's frame. An aborted wait throws out of here, so a cancelled
// pause ends at once instead of running its full length.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- Log levels -------------------------------------------------------------

// The standard number of each level name.
std::optional<std::int64_t> level_number_of_name(const std::string& name) {
  // Names are matched exactly, in capitals: "info" gives nothing, and set_log_level then takes the
  // path for refused levels.
  if (name == "CRITICAL" || name == "FATAL") return 50;
  if (name == "ERROR") return 40;
  if (name == "WARNING" || name == "WARN") return 30;
  if (name == "INFO") return 20;
  if (name == "DEBUG") return 10;
  if (name == "NOTSET") return 0;
  return std::nullopt;
}

// The filter that passes exactly the records a level number lets through:
// records come at 10, 20, ..., 50, so 15 passes INFO and above.
spdlog::level::level_enum filter_of_number(std::int64_t number) {
  // The bounds round up: 25 gives warn, because records at 20 lie below it and records at 30 do
  // not. All numbers above 40 share the critical filter, so the filter alone cannot tell 45 from
  // 50; requested_level_number keeps the exact one.
  if (number <= 0) return spdlog::level::trace;
  if (number <= 10) return spdlog::level::debug;
  if (number <= 20) return spdlog::level::info;
  if (number <= 30) return spdlog::level::warn;
  if (number <= 40) return spdlog::level::err;
  return spdlog::level::critical;
}

// The way back from filter_of_number, exact only for 0, 10, ..., 50. Any other filter, such as
// off, gives 60, which lies above every record's number.
std::int64_t standard_number(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return 0;
    case spdlog::level::debug: return 10;
    case spdlog::level::info: return 20;
    case spdlog::level::warn: return 30;
    case spdlog::level::err: return 40;
    case spdlog::level::critical: return 50;
    default: return 60;
  }
}

// There is no case for trace, which falls to "CRITICAL"; set_log_level therefore sets trace itself
// after using this name.
const char* filter_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    default: return "CRITICAL";
  }
}

// The exact number last set through an RPC server and the filter it gave;
// the loggers themselves know only the filter. Event loop thread only.
std::optional<std::pair<std::int64_t, spdlog::level::level_enum>>& requested_level_number() {
  static std::optional<std::pair<std::int64_t, spdlog::level::level_enum>> number;
  return number;
}

// The remembered number counts only while the root still has the filter it gave. After a request
// for 15 the filter is info and this returns 15; if other code then sets the root to err, the pair
// no longer matches and the result is 40.
std::int64_t root_level_number() {
  const auto level = ruvo::root_level();
  const auto& requested = requested_level_number();
  if (requested && requested->second == level) return requested->first;
  return standard_number(level);
}

// ---- Connection entries -------------------------------------------------------

// A node id as the connection keeps it (hex text, with or without "0x",
// or another text such as the pool connection's empty id) as bytes.
ruvo::Bytes node_id_bytes(const std::string& id) {
  // Falling back to the raw characters keeps one connection with a text id from failing the whole
  // search in close_connection.
  try {
    return util::hexstr_to_bytes(id);
  } catch (const std::exception&) {
    return ruvo::Bytes(id.begin(), id.end());
  }
}

Json node_id_json(const std::string& id) {
  // Decoding and encoding again brings ids with and without "0x" to the same prefixed form.
  try {
    return util::bytes_to_prefixed_hex(util::hexstr_to_bytes(id));
  } catch (const std::exception&) {
    return id;  // a text id is written as the text it is
  }
}

// A value the connection does not have is written as null, not left out, so the entries all have
// the same keys, in the order set here.
Json connection_entry(const server::PeerConnection& connection) {
  Json entry = Json::object();
  const auto type = connection.connection_type();
  entry["type"] = type ? Json(protocols::node_type_value(*type)) : Json(nullptr);
  const auto local_port = connection.local_port();
  entry["local_port"] = local_port ? Json(*local_port) : Json(nullptr);
  entry["peer_host"] = connection.peer_info().host();
  entry["peer_port"] = connection.peer_info().port().value();
  const auto server_port = connection.peer_server_port();
  entry["peer_server_port"] = server_port ? Json(server_port->value()) : Json(nullptr);
  entry["node_id"] = node_id_json(connection.peer_node_id());
  entry["creation_time"] = connection.creation_time();
  entry["bytes_read"] = connection.bytes_read();
  entry["bytes_written"] = connection.bytes_written();
  entry["last_message_time"] = connection.last_message_time();
  return entry;
}

// The optional only fits the caller's variable: the result holds a type or the function throws.
// Texts, reals, booleans and null are refused like unknown numbers.
std::optional<protocols::NodeType> node_type_of(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto number = value.get<std::int64_t>();
    for (const auto type : protocols::kAllNodeTypes)
      if (protocols::node_type_value(type) == number) return type;
  }
  throw ruvo::ValueError(value.dump() + " is not a valid NodeType");
}

// A port from a request: a JSON integer, a real (cut to an integer) or a
// text holding a decimal integer. Booleans are refused, not read as 0 or 1.
std::int64_t port_of(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double real = value.get<double>();
    // The limit keeps the cast below defined, since converting a double outside the integer's
    // range is not. 8444.9 becomes 8444.
    if (!std::isfinite(real) || std::fabs(real) > 1e15) throw ruvo::ValueError("port " + value.dump() + " is no integer");
    return static_cast<std::int64_t>(std::trunc(real));
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    // The parameter is unsigned because std::isspace is undefined for negative values, which a
    // plain char can hold.
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    // base() points just behind the last character that is no space, so only trailing spaces go. A
    // text of spaces alone is already empty here.
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    std::size_t digits_from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    const std::string digits = text.substr(digits_from);
    // Fifteen digits always fit into 64 bits, so stoll cannot overflow; leading zeros count
    // towards the limit. " +8444 " gives 8444 and "-1" gives -1, while "+" and an empty text are
    // refused.
    if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos)
      throw ruvo::ValueError("invalid literal for int() with base 10: " + value.dump());
    const std::int64_t number = std::stoll(digits);
    return text[0] == '-' ? -number : number;
  }
  throw ruvo::ValueError("port " + value.dump() + " is no integer");
}

}  // namespace

// Given to clients as "available_levels". FATAL and WARN are accepted as requests, but read back
// as CRITICAL and WARNING.
const std::vector<std::string> kAvailableLogLevels = {"CRITICAL", "FATAL", "ERROR", "WARN",
                                                      "WARNING",  "INFO",  "DEBUG", "NOTSET"};

// Numbers between the standard ones keep their value in the text: 15 gives "Level 15".
std::string log_level_name_of(std::int64_t level) {
  switch (level) {
    case 50: return "CRITICAL";
    case 40: return "ERROR";
    case 30: return "WARNING";
    case 20: return "INFO";
    case 10: return "DEBUG";
    case 0: return "NOTSET";
    default: return "Level " + std::to_string(level);
  }
}

// The peer server applies the type filter. With no connections the result is an empty array, not
// null.
Json default_get_connections(const RpcPeerServer& server, std::optional<protocols::NodeType> request_node_type) {
  Json entries = Json::array();
  for (const auto& connection : server.get_connections(request_node_type)) entries.push_back(connection_entry(*connection));
  return entries;
}

// ---- The link ---------------------------------------------------------------------

struct RpcServer::Link {
  // Shared by a waiting sender and the writer. `written` must be set before `done`, as the sender
  // reads it as soon as the wait ends; `done` alone does not mean that the frame was sent.
  struct WriteOutcome {
    explicit WriteOutcome(const asio::any_io_executor& executor) : done(executor) {}
    bool written = false;
    AsyncEvent done;
  };
  struct Frame {
    std::string text;
    std::shared_ptr<WriteOutcome> outcome;  // the sender waits for it; none: queued and forgotten
    bool notification = false;
  };

  // The timer is set to the end of time and never expires by itself: it serves as a wake-up call,
  // given by cancelling the wait.
  Link(std::shared_ptr<BeastWsTransport> t, const asio::any_io_executor& executor)
      : transport(std::move(t)), signal(executor, asio::steady_timer::time_point::max()), writer_done(executor) {}

  // Cancelling the timer while the writer is busy sending wakes nobody, and no frame is missed by
  // that: the writer looks at the queue before it waits again.
  void push(Frame frame) {
    if (frame.notification) ++notifications;
    outgoing.push_back(std::move(frame));
    signal.cancel();
  }
  // Nothing more is written; waiting senders are released by the writer.
  void end() {
    // May be called repeatedly. It leaves the socket alone; whoever needs the reading side to stop
    // as well must close that too.
    open = false;
    signal.cancel();
  }
  // Both are asked because the transport can close by itself before anything has called end.
  bool usable() const { return open && !transport->closed(); }

  std::shared_ptr<BeastWsTransport> transport;
  std::deque<Frame> outgoing;
  // How many frames in `outgoing` are notifications. Whatever adds or removes such a frame must
  // adjust it, or the limit in queue_notification no longer holds.
  std::size_t notifications = 0;
  // Limits the overflow warning to one per backlog; the writer clears it when it has taken the
  // last waiting frame.
  bool overflow_warned = false;
  bool open = true;
  asio::steady_timer signal;
  AsyncEvent writer_done;
};

namespace {

// The only sender of text frames on the link, which keeps two sends from overlapping on one
// websocket. It holds the link itself, so it can finish after the server has let go of it, and it
// returns once the link has ended and the queue is empty.
asio::awaitable<void> write_link(std::shared_ptr<RpcServer::Link> link) {
  for (;;) {
    // A cancelled timer is the normal wake-up, so its error is taken as a value and dropped. The
    // conditions are tested again because the wake-up does not say what has changed.
    while (link->outgoing.empty() && link->open) {
      (void)co_await link->signal.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelling this task ends the wait just as a push does, so it has to be asked for
      // separately.
      co_await server::detail::throw_if_cancelled();
    }
    if (link->outgoing.empty()) break;
    // Taken out of the queue before the send suspends, because frames can be added or the oldest
    // notification erased in the meantime.
    RpcServer::Link::Frame frame = std::move(link->outgoing.front());
    link->outgoing.pop_front();
    if (frame.notification) --link->notifications;
    if (link->outgoing.empty()) link->overflow_warned = false;
    // After the end, frames are still taken out but not sent: their senders wait and must be told,
    // with `written` left false.
    if (link->open) {
      try {
        co_await link->transport->send_text(std::move(frame.text));
        if (frame.outcome) frame.outcome->written = true;
      } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
        if (frame.notification)
          rpc_log()->warn("Sending data failed. Exception {}.", failure_trace(error));
        // A failed send ends the link in both directions. Closing the socket also stops the
        // reading side, so that link_loop can clean up and dial again.
        link->end();
        link->transport->close_socket();
      }
    }
    if (frame.outcome) frame.outcome->done.set();
  }
  link->writer_done.set();
}

// Closes the link's socket with a close frame, or drops it when the close
// does not finish in time (a daemon that stopped reading holds up the
// writer, and the close frame waits behind it).
asio::awaitable<void> close_transport(std::shared_ptr<RpcServer::Link> link, std::chrono::milliseconds limit) {
  // Ended first, so that the writer starts no further send while the close is under way.
  link->end();
  const auto transport = link->transport;
  // The lambda must stay a named local: its coroutine reads the captured transport from the
  // closure, which has to live until the wait below is over.
  const auto close_frame = [transport]() -> asio::awaitable<void> {
    // A failed close leaves the socket to be dropped below; a cancellation
    // of the caller is seen by within_time_limit.
    try {
      std::string no_reason;
      co_await transport->close(server::kCloseNormal, std::move(no_reason));
    } catch (const boost::system::system_error&) {
    }
  };
  auto closing = close_frame();
  const bool in_time = co_await server::within_time_limit(std::move(closing), limit);
  // A close that threw has also finished in time, so the transport's own state is asked as well.
  if (!in_time || !transport->closed()) transport->close_socket();
}

// Taking the server by value keeps it alive until the change is handled, though the task was
// started without anyone waiting for it.
asio::awaitable<void> forward_state_change(std::shared_ptr<RpcServer> server, std::string change,
                                           std::optional<Json> change_data) {
  co_await server->_state_changed(std::move(change), std::move(change_data));
}

// The request is taken by value because an awaitable starts only when awaited, when the caller's
// object may be gone. The locked pointer keeps the server alive for the whole operation.
asio::awaitable<EndpointResult> call_builtin(std::weak_ptr<RpcServer> weak,
                                             asio::awaitable<EndpointResult> (RpcServer::*operation)(const Json&),
                                             Json request) {
  const auto server = weak.lock();
  if (!server) throw ruvo::RuntimeError("the RPC server has gone");
  co_return co_await ((*server).*operation)(request);
}

// The changes after which _state_changed adds the full list of connections to the API's own
// messages.
bool is_connection_change(const std::string& change) {
  return change == "peer_changed_peak" || change == "add_connection" || change == "close_connection";
}

}  // namespace

// ---- Creation, start, close -----------------------------------------------------

const std::vector<RpcServer::BuiltinRoute>& RpcServer::builtin_routes() {
  // One table for both ways in: _get_routes merges it into the web routes, and ws_api searches it
  // for daemon commands. An entry added here is served by both.
  static const std::vector<BuiltinRoute> routes = {
      {"/get_network_info", &RpcServer::get_network_info}, {"/get_connections", &RpcServer::get_connections},
      {"/open_connection", &RpcServer::open_connection},   {"/close_connection", &RpcServer::close_connection},
      {"/stop_node", &RpcServer::stop_node},               {"/get_routes", &RpcServer::get_routes},
      {"/get_version", &RpcServer::get_version},           {"/healthz", &RpcServer::healthz},
      {"/get_log_level", &RpcServer::get_log_level},       {"/set_log_level", &RpcServer::set_log_level},
      {"/reset_log_level", &RpcServer::reset_log_level},
  };
  return routes;
}

RpcServer::RpcServer(asio::any_io_executor executor, RpcApi& rpc_api, std::string service_name, StopCallback stop_cb,
                     std::shared_ptr<asio::ssl::context> server_context,
                     std::shared_ptr<asio::ssl::context> client_context, nlohmann::json net_config,
                     nlohmann::json service_config, int daemon_heartbeat, bool prefer_ipv6, RpcServerTimings timings)
    : executor_(std::move(executor)),
      rpc_api_(rpc_api),
      stop_cb_(std::move(stop_cb)),
      service_name_(std::move(service_name)),
      ssl_context_(std::move(server_context)),
      ssl_client_context_(std::move(client_context)),
      net_config_(std::move(net_config)),
      service_config_(std::move(service_config)),
      daemon_heartbeat_(daemon_heartbeat),
      prefer_ipv6_(prefer_ipv6),
      timings_(timings) {}

// A destructor cannot await a close frame, so the socket is dropped. Ending the link also lets a
// writer that still holds it finish.
RpcServer::~RpcServer() {
  if (link_) {
    link_->end();
    link_->transport->close_socket();
  }
}

std::shared_ptr<RpcServer> RpcServer::create(asio::any_io_executor executor, RpcApi& rpc_api, std::string service_name,
                                             StopCallback stop_cb, const std::filesystem::path& root_path,
                                             nlohmann::json net_config, nlohmann::json service_config,
                                             bool prefer_ipv6, RpcServerTimings timings) {
  // The sections refer into `net_config`, so everything needed from them is read before it is
  // moved into the constructor. Paths are taken relative to `root_path`; an absolute path in the
  // configuration replaces it.
  const nlohmann::json& daemon_ssl = config_key(net_config, "daemon_ssl");
  const std::filesystem::path crt_path = root_path / config_text(daemon_ssl, "private_crt");
  const std::filesystem::path key_path = root_path / config_text(daemon_ssl, "private_key");
  const nlohmann::json& private_ca = config_key(net_config, "private_ssl_ca");
  const std::filesystem::path ca_cert_path = root_path / config_text(private_ca, "crt");
  const std::filesystem::path ca_key_path = root_path / config_text(private_ca, "key");
  // In seconds, as link_loop hands it to the websocket options; used when the configuration has no
  // "daemon_heartbeat". Reals, texts and booleans are refused, not converted.
  int heartbeat = 300;
  if (net_config.is_object() && net_config.contains("daemon_heartbeat")) {
    const auto& value = net_config["daemon_heartbeat"];
    if (!value.is_number_integer() && !value.is_number_unsigned()) throw ruvo::TypeError("daemon_heartbeat is no integer");
    heartbeat = value.get<int>();
  }
  auto server_context = std::make_shared<asio::ssl::context>(
      server::ssl_context_for_server(ca_cert_path, ca_key_path, crt_path, key_path, true, rpc_log()));
  keep_sessions_on_server(*server_context);
  auto client_context = std::make_shared<asio::ssl::context>(
      server::ssl_context_for_client(ca_cert_path, ca_key_path, crt_path, key_path, true, rpc_log()));
  return std::shared_ptr<RpcServer>(new RpcServer(std::move(executor), rpc_api, std::move(service_name),
                                                  std::move(stop_cb), std::move(server_context),
                                                  std::move(client_context), std::move(net_config),
                                                  std::move(service_config), heartbeat, prefer_ipv6, timings));
}

Endpoint RpcServer::bind_builtin(Builtin operation) {
  // A weak reference, because the endpoints go into the web server that this object owns: a strong
  // one would be a cycle that keeps both alive.
  std::weak_ptr<RpcServer> weak = weak_from_this();
  return [weak, operation](const Json& request) { return call_builtin(weak, operation, request); };
}

// The API's routes come first, in their order. A built-in with the same path takes the place of
// the API's endpoint, so an API cannot replace "/stop_node", for instance; ws_api keeps the same
// precedence by searching the built-ins first.
Routes RpcServer::_get_routes() {
  Routes merged = rpc_api_.get_routes();
  for (const BuiltinRoute& builtin : builtin_routes()) {
    const auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& entry) { return entry.first == builtin.path; });
    if (same != merged.end())
      same->second = bind_builtin(builtin.operation);
    else
      merged.emplace_back(builtin.path, bind_builtin(builtin.operation));
  }
  return merged;
}

asio::awaitable<void> RpcServer::start(std::string self_hostname, std::int64_t rpc_port, std::size_t max_request_body_size) {
  // Tested here and again after the creation, which suspends. `webserver_` is set only when the
  // creation has succeeded, so a failed start can be tried again.
  if (webserver_) throw ruvo::RuntimeError("RpcServer already started");
  server::WebServerOptions options;
  // The web server gets the table as it is now. Routes that the API adds later are found by
  // ws_api, which asks anew, but not over HTTP.
  for (auto& [path, endpoint] : _get_routes())
    options.routes.push_back(server::Route{"POST", path, wrap_http_handler(std::move(endpoint))});
  options.max_request_body_size = max_request_body_size;
  options.ssl_context = ssl_context_;
  options.prefer_ipv6 = prefer_ipv6_;
  options.logger = rpc_log();
  auto webserver = co_await server::WebServer::create(executor_, std::move(self_hostname), rpc_port, std::move(options));
  // A start that ran beside this one finished first: keep the first server.
  if (webserver_) {
    webserver->close();
    throw ruvo::RuntimeError("RpcServer already started");
  }
  webserver_ = std::move(webserver);
}

qvrx_rs::uint16 RpcServer::listen_port() const {
  if (!webserver_) throw ruvo::RuntimeError("RpcServer is not started");
  return webserver_->listen_port();
}

// Only begins the shutdown and does not wait. An open daemon session goes on until await_closed
// ends it, and the flag is never lowered, so the server cannot be started again.
void RpcServer::close() {
  shut_down_ = true;
  if (webserver_) webserver_->close();
}

void RpcServer::unregister_callback() {
  // The flag makes the removal happen once. Without it a repeated call could remove a callback
  // that someone else has registered since.
  if (!callback_registered_) return;
  callback_registered_ = false;
  rpc_api_.service()._set_state_changed_callback({});
}

asio::awaitable<void> RpcServer::await_closed() {
  // Unregistered first, so that the node brings no new changes while the rest goes down. The link
  // is copied because link_loop may reset the member during the close.
  unregister_callback();
  if (const auto link = link_) co_await close_transport(link, timings_.close_frame_limit);
  if (webserver_) co_await webserver_->await_closed();
  if (daemon_connection_task_) {
    auto task = daemon_connection_task_;
    // The link may be inside a connection attempt (up to its time limit) or
    // its pause: neither is worth waiting for once the server is shut down.
    if (!task.done()) task.cancel();
    // Whatever the loop ends with is dropped here: the usual end is the cancellation just
    // requested, and session failures are logged by the loop itself.
    const auto wait_for_end = [task]() -> asio::awaitable<void> {
      try {
        co_await task.wait();
      } catch (...) {
      }
    };
    auto wait = wait_for_end();
    const bool ended = co_await server::within_time_limit(std::move(wait), timings_.close_wait_limit);
    if (!ended)
      rpc_log()->warn("The daemon link of {} did not end within {} ms; left behind", service_name_,
                      timings_.close_wait_limit.count());
    daemon_connection_task_ = {};
  }
}

// False while dialling and pausing too, since `link_` is set only during a session.
bool RpcServer::link_open() const noexcept { return link_ && link_->usable(); }

// ---- State changes -----------------------------------------------------------------

void RpcServer::state_changed(const std::string& change, const std::optional<Json>& change_data) {
  // Returns at once, so the node is not held up by the daemon. A change that comes while no
  // session is open is dropped, not kept for the next one.
  if (!link_open()) return;
  util::create_referenced_task(executor_, forward_state_change(shared_from_this(), change, change_data),
                               std::string("state change ") + change, true);
}

asio::awaitable<void> RpcServer::_state_changed(std::string change, std::optional<Json> change_data) {
  // Asked again because the task runs later than state_changed, and the link may have closed in
  // between.
  if (!link_open()) co_return;
  std::vector<daemon::WsRpcMessage> messages;
  std::exception_ptr failure;
  try {
    messages = co_await rpc_api_._state_changed(change, change_data);
    if (is_connection_change(change)) {
      const Json empty_request = Json::object();
      // The empty request asks for connections of all types. If this throws, the API's messages
      // gathered above are not sent either, as nothing is queued before the gathering is complete.
      Json connections = co_await get_connections(empty_request);
      if (!connections.is_null())
        messages.push_back(daemon::create_payload_dict("get_connections", std::move(connections), service_name_, "wallet_ui"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      rpc_log()->warn("State change {} not sent to the daemon: {}", change, failure_trace(error));
    }
    co_return;
  }
  for (daemon::WsRpcMessage& message : messages) {
    // Messages before this one are already queued and stay so; this one and those after it are not
    // sent.
    if (!message.data.is_object()) {
      rpc_log()->warn("State change {} not sent on: a message's data is no object", change);
      co_return;
    }
    // A "success" that the API has set itself is kept, even when it is false.
    if (!message.data.contains("success")) message.data["success"] = true;
    // Read after the waits above, so the messages go to the session open now, which may be a newer
    // one than at the start.
    const auto link = link_;
    if (!link || !link->usable()) co_return;
    queue_notification(link, util::dict_to_json_str(message.to_json()));
  }
}

void RpcServer::queue_notification(const std::shared_ptr<Link>& link, std::string text) {
  // At the limit the oldest notification makes room, and the count is the limit again after the
  // push. Replies are passed over and do not count, because safe_handle waits for each of them.
  if (link->notifications >= kNotificationQueueLimit) {
    const auto oldest = std::find_if(link->outgoing.begin(), link->outgoing.end(),
                                     [](const Link::Frame& frame) { return frame.notification; });
    if (oldest != link->outgoing.end()) {
      link->outgoing.erase(oldest);
      --link->notifications;
      ++dropped_notifications_;
      if (!link->overflow_warned) {
        link->overflow_warned = true;
        rpc_log()->warn("The daemon does not keep up: {} state-change messages wait; dropping the oldest",
                        kNotificationQueueLimit);
      }
    }
  }
  link->push(Link::Frame{std::move(text), nullptr, true});
}

// ---- Daemon link ------------------------------------------------------------------------

void RpcServer::connect_to_daemon(std::string self_hostname, std::uint16_t daemon_port) {
  // One loop per server, until await_closed clears the task. Returns before there is a connection;
  // the result of dialling shows only in the log and in link_open.
  if (daemon_connection_task_) throw ruvo::RuntimeError("Already connected to the daemon");
  daemon_connection_task_ = util::create_referenced_task(executor_, link_loop(std::move(self_hostname), daemon_port),
                                                         std::string("daemon link"));
}

// Each round dials, runs one session, cleans up and pauses. A failed dial leaves both `link` and
// `failure` empty and goes straight to the pause. Failures of a session are logged and followed by
// a new round; a cancellation leaves by exception.
asio::awaitable<void> RpcServer::link_loop(std::string host, std::uint16_t port) {
  const auto self = shared_from_this();  // the task keeps the server until await_closed has waited for it
  while (!shut_down_) {
    link_state_ = LinkState::connecting;
    std::shared_ptr<Link> link;
    std::exception_ptr failure;
    try {
      server::BeastWsOptions options;
      options.max_message_size = max_message_size;
      options.heartbeat = std::chrono::seconds(daemon_heartbeat_);
      std::shared_ptr<BeastWsTransport> transport;
      try {
        std::string target = "/";
        transport = co_await server::open_client_websocket(*ssl_client_context_, host, port, std::move(target),
                                                           timings_.connect_timeout, options);
      } catch (const boost::system::system_error& error) {
        // An abort during shutdown is expected and leads on to the test of the flag below. Any
        // other abort is passed up as it is.
        if (error.code() == asio::error::operation_aborted && !shut_down_) throw;
        if (!shut_down_) rpc_log()->warn("Cannot connect to daemon at ws://{}:{}", host, port);
      }
      // The flag may have been raised while the dialling was suspended; a connection that comes up
      // then is not used.
      if (transport && shut_down_) transport->close_socket();
      if (transport && !shut_down_) {
        link = std::make_shared<Link>(transport, executor_);
        // The writer is a task of its own, so that state changes go out while the session waits to
        // receive. It may start before anything is queued, as it waits for the first frame.
        util::create_referenced_task(executor_, write_link(link), std::string("daemon link writer"), true);
        link_state_ = LinkState::session;
        co_await connection(link);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (link) {
      // Unpublished before the close below suspends, so that no state change is queued on a link
      // whose writer no longer sends.
      if (link_ == link) link_.reset();
      link->end();
    }
    // A cancelled task does not wait for a close frame; it drops the socket and passes the
    // cancellation on.
    if (failure && is_cancellation(failure)) {
      if (link) link->transport->close_socket();
      link_state_ = LinkState::ended;
      std::rethrow_exception(failure);
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        rpc_log()->warn("Exception: {} {}", failure_trace(error), util::short_kind_name(error));
      } catch (...) {
        rpc_log()->warn("Exception: unknown failure");
      }
    }
    // Reached after a session's ordinary end and after a failure: both get a close frame within
    // the limit.
    if (link) {
      try {
        co_await close_transport(link, timings_.close_frame_limit);
      } catch (...) {
        link_state_ = LinkState::ended;
        throw;
      }
    }
    // Tested before the pause, so that a shutdown does not have to sit it out.
    if (shut_down_) break;
    link_state_ = LinkState::pausing;
    co_await sleep_for(timings_.reconnect_pause);
  }
  link_state_ = LinkState::ended;
}

// Runs one session and returns when it is over; a reply that could not be written ends it by
// exception. Messages are handled one after another: the next is received only when the reply to
// the last has been written, so a slow command holds up those behind it.
asio::awaitable<void> RpcServer::connection(std::shared_ptr<Link> link) {
  // Queued before the link is published, so that it is the first frame.
  std::string registration =
      daemon::create_payload("register_service", Json{{"service", service_name_}}, service_name_, "daemon");
  link->push(Link::Frame{std::move(registration), nullptr, false});
  link_ = link;
  for (;;) {
    const server::WsItem item = co_await link->transport->receive();
    switch (item.kind) {
      case server::WsItemKind::text: {
        std::string text(item.data.begin(), item.data.end());
        const auto not_space = [](unsigned char c) { return !std::isspace(c); };
        text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
        text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
        co_await safe_handle(link, std::move(text));
        break;
      }
      case server::WsItemKind::binary:
        rpc_log()->debug("Received binary data");
        break;
      case server::WsItemKind::error:
        rpc_log()->error("Error during receive {}", server::to_string(item));
        co_return;
      // Every other kind of item ends the session, and link_loop dials again unless the server is
      // shut down.
      default:
        co_return;
    }
  }
}

// Input that is not a JSON object is logged and left unanswered, as there is no message to form a
// reply from. A failing command does get a reply, with "success" false and the exception's text.
asio::awaitable<void> RpcServer::safe_handle(std::shared_ptr<Link> link, std::string payload) {
  Json message;
  try {
    message = util::parse_json(payload);
  } catch (const std::exception& error) {
    // The parser's text quotes the message, which may carry secrets.
    rpc_log()->warn("Error while handling message: {}: a text message of {} bytes is not JSON",
                    util::short_kind_name(error), payload.size());
    co_return;
  }
  if (!message.is_object()) {
    rpc_log()->warn("Error while handling message: a text message of {} bytes is no JSON object", payload.size());
    co_return;
  }
  const auto command_it = message.find("command");
  // For the log lines only and empty when missing or no text; ws_api makes its own checks and
  // reports them as errors.
  const std::string command = command_it != message.end() && command_it->is_string() ? command_it->get<std::string>() : "";
  std::optional<Json> reply;
  std::exception_ptr failure;
  try {
    rpc_log()->debug("Rpc call <- {}", command);
    reply = co_await ws_api(message);
  } catch (...) {
    // Kept for later because the reply to a failure is awaited below, and co_await is not allowed
    // inside a handler.
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      rpc_log()->warn("Error while handling message: {}", failure_trace(error));
      reply = Json{{"success", false}, {"error", std::string(error.what())}};
    }
  } else {
    // An acknowledgement: it gets no reply, or the two sides could go on answering each other.
    if (!reply) co_return;
    rpc_log()->debug("Rpc response -> {}", command);
    reply = with_success(std::move(*reply));
  }
  // Waiting for the outcome ties reading to writing: a daemon that stops reading gets no further
  // commands handled, so replies cannot pile up in the queue.
  auto outcome = std::make_shared<Link::WriteOutcome>(executor_);
  link->push(Link::Frame{daemon::format_response(message, std::move(*reply)), outcome, false});
  co_await outcome->done.wait();
  // The writer failed or the link was ended first. The exception leaves the session for link_loop,
  // which closes the link.
  if (!outcome->written) throw ruvo::RuntimeError("Websocket is not connected");
}

asio::awaitable<std::optional<Json>> RpcServer::ws_api(const Json& message) {
  const Json& command_value = request_key(message, "command");
  const Json& ack = request_key(message, "ack");
  // Decided before the command is looked at, so an acknowledgement of an unknown command is no
  // error.
  if (json_truthy(ack)) co_return std::nullopt;
  if (!command_value.is_string()) throw ruvo::TypeError("command is not a text");
  const std::string command = command_value.get<std::string>();
  const auto data_it = message.find("data");
  // A copy in this coroutine's frame: the endpoints take the request by reference and may suspend,
  // so it must live until they finish. Missing data is read as an empty object.
  const Json data = data_it != message.end() ? *data_it : Json::object();
  if (command == "ping") co_return daemon::pong();
  // Commands are paths without the slash: "get_version" is looked up as "/get_version". "ping" has
  // been answered above and does not reach the tables.
  const std::string path = "/" + command;
  for (const BuiltinRoute& builtin : builtin_routes()) {
    if (path == builtin.path) {
      const Builtin operation = builtin.operation;
      co_return co_await (this->*operation)(data);
    }
  }
  // The API is asked for each command that is no built-in, so its current routes apply.
  Routes routes = rpc_api_.get_routes();
  for (auto& [route_path, endpoint] : routes) {
    if (route_path == path) {
      const Endpoint handler = endpoint;
      co_return co_await handler(data);
    }
  }
  throw ruvo::ValueError("unknown_command " + command);
}

// ---- Built-in endpoints -------------------------------------------------------------------

asio::awaitable<EndpointResult> RpcServer::get_network_info(const Json&) {
  // The network's name is the key into both override tables: "config" holds its prefix and
  // "constants" its genesis challenge. A missing step on either path gives a KeyError with that
  // step's name.
  const std::string network_name = config_text(net_config_, "selected_network");
  const nlohmann::json& overrides = config_key(net_config_, "network_overrides");
  const nlohmann::json& prefix =
      config_key(config_key(config_key(overrides, "config"), network_name), "address_prefix");
  const nlohmann::json& genesis =
      config_key(config_key(config_key(overrides, "constants"), network_name), "GENESIS_CHALLENGE");
  // The configuration and the replies use different JSON types, so the values are carried over as
  // text.
  co_return Json{{"network_name", network_name},
                 {"network_prefix", Json::parse(prefix.dump())},
                 {"genesis_challenge", Json::parse(genesis.dump())}};
}

asio::awaitable<EndpointResult> RpcServer::get_connections(const Json& request) {
  std::optional<protocols::NodeType> node_type;
  // The key is tested first because reading a missing key of a constant object is undefined.
  // Without it connections of all types are listed.
  if (request.is_object() && request.contains("node_type")) node_type = node_type_of(request["node_type"]);
  RpcServiceNode& node = rpc_api_.service();
  if (node.server() == nullptr) throw ruvo::ValueError("Global connections is not set");
  co_return Json{{"connections", node.get_connections(node_type)}};
}

asio::awaitable<EndpointResult> RpcServer::open_connection(const Json& request) {
  const Json& host_value = request_key(request, "host");
  const Json& port_value = request_key(request, "port");
  if (!host_value.is_string()) throw ruvo::TypeError("host is not a text");
  std::string host = host_value.get<std::string>();
  // Resolving suspends, and a failure here or in the port is thrown before the node is asked for
  // its peer server.
  const util::IPAddress address = co_await util::resolve(std::move(host), prefer_ipv6_);
  const types::PeerInfo target(address, port_of(port_value));
  RpcServiceNode& node = rpc_api_.service();
  RpcPeerServer* peer_server = node.server();
  if (peer_server == nullptr) throw ruvo::RuntimeError("the node has no peer server to connect with");
  ConnectCallback on_connect = node.on_connect();
  const bool connected = co_await peer_server->start_client(target, std::move(on_connect));
  // A failed dial is an ordinary result with "success" false, not an exception.
  if (connected) co_return Json{{"success", true}};
  co_return Json{{"success", false}, {"error", "could not connect to " + target.repr()}};
}

asio::awaitable<EndpointResult> RpcServer::close_connection(const Json& request) {
  const Json& id_value = request_key(request, "node_id");
  if (!id_value.is_string()) throw ruvo::TypeError("node_id is not a text");
  // Ids are compared as bytes, so it makes no difference whether the request or the connection
  // writes "0x".
  const ruvo::Bytes node_id = util::hexstr_to_bytes(id_value.get<std::string>());
  RpcPeerServer* peer_server = rpc_api_.service().server();
  if (peer_server == nullptr) throw ruvo::RuntimeError("Internal Server Error");
  // Gathered before the first close, which suspends; the shared pointers keep the connections
  // alive meanwhile. Several connections may have the same id, and all of them are closed.
  std::vector<std::shared_ptr<server::PeerConnection>> matching;
  for (auto& connection : peer_server->get_connections())
    if (node_id_bytes(connection->peer_node_id()) == node_id) matching.push_back(connection);
  if (matching.empty()) {
    // The "0x" is cut off for the message.
    const std::string hex = util::bytes_to_prefixed_hex(node_id).substr(2);
    throw ruvo::ValueError("Connection with node_id " + hex + " does not exist");
  }
  for (auto& connection : matching) co_await connection->close();
  co_return Json::object();
}

asio::awaitable<EndpointResult> RpcServer::stop_node(const Json&) {
  if (stop_cb_) {
    // The stop may tear down this server: it runs after the reply has left.
    auto stop = stop_cb_;
    // The callback is a parameter, not a capture: parameters are stored in the coroutine's frame,
    // while the lambda is gone by the time the task runs.
    const auto run_stop = [](StopCallback callback) -> asio::awaitable<void> {
      callback();
      co_return;
    };
    util::create_referenced_task(executor_, run_stop(std::move(stop)), std::string("stop_node"), true);
  }
  co_return Json::object();
}

asio::awaitable<EndpointResult> RpcServer::get_routes(const Json&) {
  // Lists the same merged table that start uses: the API's paths first, then the built-in ones it
  // does not have itself.
  Json paths = Json::array();
  for (const auto& [path, endpoint] : _get_routes()) paths.push_back(path);
  co_return Json{{"success", true}, {"routes", std::move(paths)}};
}

asio::awaitable<EndpointResult> RpcServer::get_version(const Json&) {
  co_return Json{{"version", std::string(ruvo::software_version)}};
}

asio::awaitable<EndpointResult> RpcServer::healthz(const Json&) { co_return Json{{"success", true}}; }

asio::awaitable<EndpointResult> RpcServer::get_log_level(const Json&) {
  // Reports the root's level. A number set by request is named exactly, so 15 reads "Level 15"
  // although the filter is info.
  co_return Json{{"success", true}, {"level", log_level_name_of(root_level_number())}, {"available_levels", kAvailableLogLevels}};
}

// Takes a level name or any integer. For 15 the filter is info, the handlers are set by the name
// "INFO", the pair of 15 and info is remembered, and the reply says "Level 15". A text such as
// "15" is no name and is refused.
asio::awaitable<EndpointResult> RpcServer::set_log_level(const Json& request) {
  const Json& level = request_key(request, "level");
  std::optional<std::int64_t> number;
  if (level.is_string()) number = level_number_of_name(level.get<std::string>());
  if (level.is_number_integer() || level.is_number_unsigned()) number = level.get<std::int64_t>();
  std::vector<std::string> errors;
  if (number) {
    const auto filter = filter_of_number(*number);
    errors = util::set_log_level(filter_name(filter), service_name_);
    // Must follow the call above, which was given a name that does not stand for trace; this opens
    // the handlers and the root fully.
    if (filter == spdlog::level::trace) {
      for (const auto& handler : ruvo::root_handlers()) handler->set_level(spdlog::level::trace);
      ruvo::set_root_level(spdlog::level::trace);
    }
    requested_level_number() = std::make_pair(*number, filter);
  } else {
    // Every handler refuses it and falls back to the default level.
    const std::string text = level.is_string() ? level.get<std::string>() : level.dump();
    // If parse_log_level can read a text that level_number_of_name does not know, the added words
    // are there to spoil it, so that the request is refused and not silently applied.
    const bool would_parse = util::parse_log_level(text).has_value();
    errors = util::set_log_level(would_parse ? text + " (a text)" : text, service_name_);
    // The number from an earlier request no longer describes the level, so the next report goes by
    // the root's filter.
    requested_level_number().reset();
  }
  const Json empty_request = Json::object();
  Json state = co_await get_log_level(empty_request);
  // Any error makes "success" false, while "level" still tells what is in force. "errors" is
  // present even when it is empty.
  state["success"] = state["success"].get<bool>() && errors.empty();
  state["errors"] = errors;
  co_return state;
}

asio::awaitable<EndpointResult> RpcServer::reset_log_level(const Json&) {
  // The service's configured level comes before the general default. It goes through
  // set_log_level, so a configured value that is no level is reported in "errors" like one from a
  // client.
  Json level = Json(util::default_log_level());
  if (service_config_.is_object() && service_config_.contains("log_level"))
    level = Json::parse(service_config_["log_level"].dump());
  const Json request{{"level", level}};
  co_return co_await set_log_level(request);
}

// ---- start_rpc_server ------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<RpcServer>> start_rpc_server(RpcApi& rpc_api, std::string self_hostname,
                                                             std::uint16_t daemon_port, std::int64_t rpc_port,
                                                             RpcServer::StopCallback stop_cb,
                                                             std::filesystem::path root_path, nlohmann::json net_config,
                                                             nlohmann::json service_config, bool connect_to_daemon,
                                                             std::optional<std::size_t> max_request_body_size,
                                                             RpcServerTimings timings) {
  std::exception_ptr failure;
  std::shared_ptr<RpcServer> server;
  try {
    const std::size_t body_limit = max_request_body_size.value_or(kDefaultMaxRequestBodySize);
    // The setting may be stored as a boolean or as a text, and value_text makes both a text for
    // str2bool: true becomes "True". It is read before the configuration is moved into the server.
    const bool prefer_ipv6 = util::str2bool(service_config.is_object() && service_config.contains("prefer_ipv6")
                                                ? value_text(service_config["prefer_ipv6"])
                                                : std::string("False"));
    // The server runs on the event loop of the coroutine that starts it.
    auto executor = co_await asio::this_coro::executor;
    server = RpcServer::create(executor, rpc_api, rpc_api.service_name(), std::move(stop_cb), root_path,
                               std::move(net_config), std::move(service_config), prefer_ipv6, timings);
    co_await server->start(self_hostname, rpc_port, body_limit);
    // Registered only once the server runs, and through a weak reference: the
    // node must never reach a server that failed to start or has gone.
    std::weak_ptr<RpcServer> weak = server;
    rpc_api.service()._set_state_changed_callback(
        [weak](const std::string& change, const std::optional<Json>& change_data) {
          if (const auto live = weak.lock()) live->state_changed(change, change_data);
        });
    server->callback_registered_ = true;
    // Last, so that the service registers with the daemon only when its web server is already
    // running.
    if (connect_to_daemon) server->connect_to_daemon(self_hostname, daemon_port);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation is passed on without an error in the log; other failures are logged first.
  // Either way the caller gets the exception, and a server made so far is released here.
  if (failure) {
    if (!is_cancellation(failure)) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        rpc_log()->error("Starting RPC server failed. Exception {}", failure_trace(error));
      } catch (...) {
        rpc_log()->error("Starting RPC server failed. Exception (unknown)");
      }
    }
    std::rethrow_exception(failure);
  }
  co_return server;
}

}  // namespace ruvo::rpc
