#include "ruvo/server/harvester_server.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/protocols/protocol_state_machine.hpp"
#include "ruvo/server/address_echo.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/time_limit.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/server/web_server.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/network.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using protocols::NodeType;
using util::Err;

namespace {

std::string capabilities_text(const protocols::CapabilityPairs& capabilities) {
  std::string out = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i) out += ", ";
    out += "(" + qvrx_rs::to_string(std::get<0>(capabilities[i])) + ", '" + std::get<1>(capabilities[i]) + "')";
  }
  return out + "]";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The trace part of an error line: C++ errors carry no stack, so the kind and
// text stand in for it.
std::string stack_of(const std::exception& e) { return util::short_kind_name(e) + ": " + e.what(); }

// How opening the WebSocket failed.
enum class OpenFailure { server_disconnected, refused_upgrade, timeout, connector };

OpenFailure classify(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return OpenFailure::timeout;
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == beast::websocket::error::closed ||
      ec == asio::error::connection_reset)
    return OpenFailure::server_disconnected;
  if (ec.category() == make_error_code(beast::websocket::error::upgrade_declined).category() ||
      ec.category() == make_error_code(beast::http::error::bad_status).category())
    return OpenFailure::refused_upgrade;
  return OpenFailure::connector;
}

// The connections' close callback; the client may be gone by then.
asio::awaitable<void> forward_close(std::weak_ptr<HarvesterServer> weak, WSRuvoConnection2& connection,
                                    std::int64_t ban_time, bool closed_connection) {
  if (auto owner = weak.lock()) co_await owner->connection_closed(connection, ban_time, closed_connection);
}

}  // namespace

std::filesystem::path pool_ca_file_path() { return std::filesystem::absolute(kPoolCaFileName); }

std::shared_ptr<HarvesterServer> HarvesterServer::create(HarvesterServerArgs args) {
  return std::shared_ptr<HarvesterServer>(new HarvesterServer(std::move(args)));
}

HarvesterServer::HarvesterServer(HarvesterServerArgs args)
    : executor_(args.executor),
      port_(args.port),
      local_type_(args.local_type),
      local_capabilities_for_handshake_(std::move(args.capabilities)),
      ping_interval_(args.ping_interval),
      network_id_(std::move(args.network_id)),
      inbound_rate_limit_percent_(args.inbound_rate_limit_percent),
      outbound_rate_limit_percent_(args.outbound_rate_limit_percent),
      api_(args.api),
      on_disconnect_(std::move(args.on_disconnect)),
      log_(ruvo::get_logger(args.name)),
      class_for_type_(std::move(args.class_for_type)),
      username_(std::move(args.username)),
      token_(std::move(args.token)),
      shut_down_event_(args.executor),
      address_echo_urls_(std::move(args.address_echo_urls)),
      timings_(args.timings),
      wall_clock_(std::move(args.wall_clock)) {
  log_->info("Service capabilities: {}", capabilities_text(local_capabilities_for_handshake_));
  ssl_client_context_ = std::make_shared<asio::ssl::context>(pool_ssl_context_for_root(args.private_ca_crt_key, true, log_));
}

HarvesterServer::~HarvesterServer() = default;

// ---- Tasks ----------------------------------------------------------------------

asio::awaitable<void> HarvesterServer::start() {
  if (!gc_task_) {
    gc_task_ = util::create_referenced_task(executor_, garbage_collect_connections_task(),
                                            std::string("pool client clean-up"));
  }
  co_return;
}

asio::awaitable<void> HarvesterServer::garbage_collect_connections_task() {
  // A weak reference: the task must not keep the client alive on its own.
  std::weak_ptr<HarvesterServer> weak = weak_from_this();
  const auto interval = timings_.gc_interval;
  asio::steady_timer timer(executor_);
  while (true) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto self = weak.lock();
    if (!self) co_return;

    std::vector<std::shared_ptr<WSRuvoConnection2>> to_remove;
    for (const auto& [key, entry] : all_connections_)
      if (entry.connection->closed()) to_remove.push_back(entry.connection);
    for (const auto& connection : to_remove) {
      log_->debug("Garbage collecting connection {} due to inactivity", connection->peer_info().host());
      all_connections_.erase(connection->peer_node_id());
    }

    const double now = wall_clock_();
    std::vector<std::string> expired;
    for (const auto& [host, until] : banned_peers_)
      if (now > until) expired.push_back(host);
    for (const auto& host : expired) banned_peers_.erase(host);
  }
}

// ---- Registry ---------------------------------------------------------------------

asio::awaitable<bool> HarvesterServer::connection_added(std::shared_ptr<WSRuvoConnection2> connection,
                                                        ConnectionCallback2 on_connect) {
  co_return co_await register_connection(std::move(connection), std::nullopt, std::move(on_connect));
}

asio::awaitable<bool> HarvesterServer::register_connection(std::shared_ptr<WSRuvoConnection2> connection,
                                                           std::optional<types::PeerInfo> dialled,
                                                           ConnectionCallback2 on_connect) {
  auto self = shared_from_this();
  if (connection->closed()) {
    log_->debug("ignoring unexpected request to add closed connection {} ", connection->peer_info().host());
    co_return false;
  }
  const std::string key = connection->peer_node_id();
  if (auto it = all_connections_.find(key); it != all_connections_.end()) {
    auto older = it->second.connection;
    if (older != connection) co_await older->close();
  }
  // The older connection's close, or the peer, may have closed this one
  // meanwhile; a closed connection is not registered.
  if (connection->closed()) {
    log_->debug("ignoring unexpected request to add closed connection {} ", connection->peer_info().host());
    co_return false;
  }
  all_connections_.insert_or_assign(key, Entry{connection, std::move(dialled)});

  if (connection->connection_type()) {
    if (on_connect) co_await on_connect(connection);
  } else {
    log_->error("Invalid connection type for connection {}", connection->text());
  }
  co_return true;
}

bool HarvesterServer::is_duplicate_or_self_connection(const types::PeerInfo& target_node) const {
  if (util::is_localhost(target_node.host()) && port_ && target_node.port() == *port_) {
    log_->debug("Not connecting to {}", target_node.repr());
    return true;
  }
  for (const auto& [key, entry] : all_connections_) {
    // The address dialled, not the one the pool announces as its server port:
    // a pool behind a proxy may name another port.
    const bool same = entry.dialled ? *entry.dialled == target_node
                                    : (entry.connection->peer_info().host() == target_node.host() &&
                                       entry.connection->peer_server_port() == target_node.port());
    if (same) {
      log_->debug("Not connecting to {}, duplicate connection", target_node.repr());
      return true;
    }
  }
  return false;
}

std::optional<types::PeerInfo> HarvesterServer::dialled_address(const WSRuvoConnection2& connection) const {
  for (const auto& [key, entry] : all_connections_)
    if (entry.connection.get() == &connection) return entry.dialled;
  return std::nullopt;
}

bool HarvesterServer::is_banned(const std::string& host) const {
  const auto it = banned_peers_.find(util::canonical_host(host));
  return it != banned_peers_.end() && wall_clock_() < it->second;
}

asio::awaitable<void> HarvesterServer::connection_closed(WSRuvoConnection2& connection, std::int64_t ban_time,
                                                         bool closed_connection) {
  auto self = shared_from_this();
  const std::string host = connection.peer_info().host();
  const std::string ban_key = util::canonical_host(host);
  if (util::is_localhost(ban_key) && ban_time != 0) {
    log_->warn("Trying to ban localhost for {}, but will not ban", ban_time);
    ban_time = 0;
  }
  if (ban_time > 0) {
    const double ban_until = wall_clock_() + static_cast<double>(ban_time);
    log_->warn("Banning {} for {} seconds", host, ban_time);
    auto [it, inserted] = banned_peers_.try_emplace(ban_key, ban_until);
    if (!inserted && ban_until > it->second) it->second = ban_until;
  }

  // Keep the connection alive through the steps below.
  auto connection_ref = std::static_pointer_cast<WSRuvoConnection2>(connection.shared_from_this());
  if (auto it = all_connections_.find(connection.peer_node_id());
      it != all_connections_.end() && it->second.connection.get() == &connection)
    all_connections_.erase(it);

  if (closed_connection) co_return;

  log_->info("Connection closed: {}", host);
  if (!connection.connection_type())
    log_->debug("Invalid connection type for connection {}, while closing. Handshake never finished.", host);
  connection.cancel_tasks();
  if (on_disconnect_) co_await on_disconnect_(connection_ref);
}

// ---- Connecting ---------------------------------------------------------------------

asio::awaitable<void> HarvesterServer::close_failed(const std::shared_ptr<WSRuvoConnection2>& connection, Err error) {
  std::exception_ptr failure;
  try {
    co_await connection->close(invalid_protocol_ban_seconds, kCloseProtocolError, error);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (util::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The socket of a failed attempt is often gone already; the ban stands.
    log_->warn("Exception closing failed connection: {}", stack_of(e));
  }
}

// Steps of start_client from opening the WebSocket to registering; the
// session and the connection are handed back through the references as they
// come into being, for the caller's clean-up.
asio::awaitable<bool> HarvesterServer::attempt(const types::PeerInfo& target_node, const std::string& url,
                                               const std::string& target_text, ConnectionCallback2 on_connect,
                                               bool is_feeler, std::optional<SessionCloser>& session,
                                               std::shared_ptr<WSRuvoConnection2>& connection) {
  log_->debug("Connecting: {}, Peer info: {}", url, target_text);
  BeastWsOptions ws_options;
  ws_options.max_message_size = max_message_size;
  ws_options.heartbeat = timings_.heartbeat;
  std::shared_ptr<BeastWsTransport> ws;
  boost::system::error_code open_error;
  std::string open_error_text;
  try {
    ws = co_await open_client_websocket(*ssl_client_context_, target_node.ip().to_string(),
                                        target_node.port().value(), "/ws", timings_.connect_timeout, ws_options);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    open_error = e.code();
    open_error_text = e.what();
  }
  if (open_error) {
    switch (classify(open_error)) {
      case OpenFailure::server_disconnected:
        log_->debug("Server disconnected error connecting to {}. Perhaps we are banned by the peer.", url);
        co_return false;
      case OpenFailure::refused_upgrade:
        log_->warn("Connection failed to {}. Error: {}", url, open_error_text);
        co_return false;
      case OpenFailure::timeout:
        log_->debug("Timeout error connecting to {}", url);
        co_return false;
      case OpenFailure::connector:
        if (is_feeler)
          log_->debug("Feeler connection error. {}", open_error_text);
        else
          log_->info("{}", open_error_text);
        co_return false;
    }
  }
  if (!ws) {
    log_->warn("Connection failed to {}. ws was None", url);
    co_return false;
  }
  session = ws->session_closer();

  std::int64_t server_port = 0;
  try {
    server_port = get_port().value();
  } catch (const ruvo::ValueError&) {
    server_port = 0;
  }

  WSRuvoConnection2::CreateArgs create_args;
  create_args.local_type = local_type_;
  create_args.ws = ws;
  create_args.api = api_;
  create_args.server_port = server_port;
  create_args.log = log_;
  create_args.is_outbound = true;
  create_args.peer_id = target_node.host();
  create_args.close_callback = [weak = weak_from_this()](WSRuvoConnection2& closed, std::int64_t ban_time,
                                                         bool closed_connection) {
    return forward_close(weak, closed, ban_time, closed_connection);
  };
  create_args.inbound_rate_limit_percent = inbound_rate_limit_percent_;
  create_args.outbound_rate_limit_percent = outbound_rate_limit_percent_;
  create_args.local_capabilities_for_handshake = local_capabilities_for_handshake_;
  create_args.class_for_type = class_for_type_;
  create_args.session = session;
  create_args.timings = timings_.connection;
  connection = WSRuvoConnection2::create(std::move(create_args));

  co_await connection->perform_handshake(network_id_, server_port, local_type_, username_, token_);
  const bool registered = co_await register_connection(connection, target_node, std::move(on_connect));
  session.reset();
  if (!registered) {
    // Closed before it could be registered (by the pool or by a close from
    // elsewhere): not a success.
    log_->info("Connection to {} closed before it was registered", target_text);
    co_return false;
  }

  const std::string connection_type_str =
      connection->connection_type() ? lower(protocols::node_type_name(*connection->connection_type())) : "";
  if (!is_feeler) {
    log_->info("Connected with {} {}", connection_type_str, target_text);
  } else {
    log_->debug("Successful feeler connection with {} {}", connection_type_str, target_text);
    auto closing = connection;
    util::create_referenced_task(
        executor_,
        [](std::shared_ptr<WSRuvoConnection2> c) -> asio::awaitable<void> { co_await c->close(); }(closing),
        std::string("close feeler connection"), true);
  }
  co_return true;
}

asio::awaitable<bool> HarvesterServer::start_client(types::PeerInfo target_node, ConnectionCallback2 on_connect,
                                                    bool is_feeler) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  auto self = shared_from_this();
  if (is_duplicate_or_self_connection(target_node)) {
    log_->warn("cannot connect to {}, duplicate/self connection", target_node.host());
    co_return false;
  }
  if (is_banned(target_node.host())) {
    log_->warn("Peer {} is still banned, not connecting to it", target_node.host());
    co_return false;
  }

  std::optional<SessionCloser> session;
  std::shared_ptr<WSRuvoConnection2> connection;
  bool result = false;
  std::exception_ptr failure;
  const std::string target_text = target_node.repr();
  const std::string url_host = target_node.ip().is_v6() ? "[" + target_node.ip().to_string() + "]"
                                                        : target_node.ip().to_string();
  const std::string url = "wss://" + url_host + ":" + qvrx_rs::to_string(target_node.port()) + "/ws";

  try {
    result = co_await attempt(target_node, url, target_text, std::move(on_connect), is_feeler, session, connection);
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure && !util::is_cancellation(failure)) {
    // Ordinary errors are handled here (the connection closed with a ban
    // first, then the line logged); anything else passes after the session
    // is closed.
    enum class Kind { none, protocol, transport, other };
    Kind kind = Kind::none;
    Err code = Err::UNKNOWN;
    std::string what;
    std::string stack;
    try {
      std::rethrow_exception(failure);
    } catch (const util::ProtocolError& e) {
      kind = Kind::protocol;
      code = e.code();
      what = e.what();
      stack = stack_of(e);
    } catch (const boost::system::system_error& e) {
      kind = Kind::transport;
      what = e.what();
      stack = stack_of(e);
    } catch (const std::exception& e) {
      kind = Kind::other;
      what = e.what();
      stack = stack_of(e);
    } catch (...) {
    }
    if (kind != Kind::none) failure = nullptr;
    const char* feeler_prefix = is_feeler ? "Feeler connection " : "";
    if (kind == Kind::protocol) {
      if (connection) co_await close_failed(connection, code);
      const char* feeler_suffix = is_feeler ? " during feeler connection" : "";
      switch (code) {
        case Err::INVALID_HANDSHAKE:
          log_->warn("Invalid handshake with peer {}{}. Maybe the peer is running old software.", target_text,
                     feeler_suffix);
          break;
        case Err::INCOMPATIBLE_NETWORK_ID:
          log_->warn("Incompatible network ID{}. Maybe the peer is on another network", feeler_suffix);
          break;
        case Err::INCOMPATIBLE_PROTOCOL_VERSION:
          log_->warn("Invalid username or token with peer {}.", target_text);
          break;
        case Err::SELF_CONNECTION:
          break;
        default:
          log_->error("{}Exception {}, exception Stack: {}", feeler_prefix, what, stack);
      }
    } else if (kind == Kind::transport && !connection) {
      // The transport could not be made (the connector's error).
      if (is_feeler)
        log_->debug("Feeler connection error. {}", what);
      else
        log_->info("{}", what);
    } else if (kind != Kind::none) {
      if (connection) co_await close_failed(connection, Err::UNKNOWN);
      log_->error("{}Exception {}, exception Stack: {}", feeler_prefix, what, stack);
    }
  }

  if (session) {
    std::exception_ptr close_failure;
    try {
      co_await (*session)();
    } catch (...) {
      close_failure = std::current_exception();
    }
    if (close_failure && !failure) {
      if (util::is_cancellation(close_failure)) std::rethrow_exception(close_failure);
      try {
        std::rethrow_exception(close_failure);
      } catch (const std::exception& e) {
        log_->warn("Exception closing session: {}", stack_of(e));
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// ---- Broadcast and targeted calls ---------------------------------------------------

asio::awaitable<void> HarvesterServer::validate_broadcast_message_type(const std::vector<protocols::Message>& messages,
                                                                       NodeType node_type) {
  auto self = shared_from_this();
  for (const protocols::Message& message : messages) {
    const auto type = protocols::message_type_from_value_or_throw(message.type.value());
    if (!protocols::message_requires_reply(type)) continue;
    log_->error("Attempt to broadcast message requiring protocol response: {}", message.type.value());
    for (const auto& connection : get_connections()) {
      if (connection->connection_type() == node_type)
        co_await connection->close(invalid_protocol_ban_seconds, kCloseInternalError, Err::INTERNAL_PROTOCOL_ERROR);
    }
    throw util::ProtocolError(Err::INTERNAL_PROTOCOL_ERROR, {static_cast<std::int64_t>(message.type.value())});
  }
}

asio::awaitable<void> HarvesterServer::send_to_all(const std::vector<protocols::Message>& messages, NodeType node_type,
                                                   std::optional<qvrx_rs::bytes32> exclude) {
  auto self = shared_from_this();
  (void)exclude;  // a text peer node id never equals a bytes32
  co_await validate_broadcast_message_type(messages, node_type);
  for (const auto& connection : get_connections()) {
    if (connection->connection_type() != node_type) continue;
    for (const protocols::Message& message : messages) (void)co_await connection->send_message(message);
  }
}

std::vector<std::shared_ptr<WSRuvoConnection2>> HarvesterServer::get_connections() const {
  std::vector<std::shared_ptr<WSRuvoConnection2>> out;
  out.reserve(all_connections_.size());
  for (const auto& [key, entry] : all_connections_) out.push_back(entry.connection);
  return out;
}

// ---- Shutdown -------------------------------------------------------------------------

asio::awaitable<void> HarvesterServer::close_all_connections() {
  auto self = shared_from_this();
  for (const auto& connection : get_connections()) {
    std::exception_ptr failure;
    try {
      co_await connection->close();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (util::is_cancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log_->error("Exception while closing connection {}", e.what());
    }
  }
}

void HarvesterServer::close_all() {
  connection_close_task_ =
      util::create_referenced_task(executor_, close_all_connections(), std::string("close all connections"));
  if (webserver_) webserver_->close();
  shut_down_event_.set();
  if (gc_task_) {
    gc_task_.cancel();
    gc_task_ = {};
  }
}

asio::awaitable<void> HarvesterServer::await_closed() {
  auto self = shared_from_this();
  log_->debug("Await Closed");
  co_await shut_down_event_.wait();
  if (connection_close_task_) {
    auto task = connection_close_task_;
    const bool finished = co_await within_time_limit(task.wait(), timings_.close_wait_limit);
    if (!finished) log_->warn("Connections did not close within {} ms", timings_.close_wait_limit.count());
  }
  if (webserver_) {
    auto server = webserver_;
    const bool finished = co_await within_time_limit(server->await_closed(), timings_.close_wait_limit);
    if (!finished) log_->warn("Web server did not close within {} ms", timings_.close_wait_limit.count());
    webserver_.reset();
  }
}

// ---- Public address ---------------------------------------------------------------------

asio::awaitable<std::optional<types::PeerInfo>> HarvesterServer::get_peer_info() {
  auto self = shared_from_this();
  std::optional<qvrx_rs::uint16> port;
  try {
    port = get_port();
  } catch (const ruvo::ValueError&) {
    co_return std::nullopt;
  }
  std::optional<std::string> ip;
  for (const std::string& url : address_echo_urls_) {
    std::exception_ptr failure;
    try {
      ip = co_await fetch_address_text(url, timings_.address_echo_timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (util::is_cancellation(failure)) std::rethrow_exception(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception&) {
        ip.reset();  // an ordinary failure: try the next service
      }
    }
    if (ip) break;
  }
  if (!ip) co_return std::nullopt;
  try {
    co_return types::PeerInfo(*ip, port->value());
  } catch (const ruvo::ValueError&) {
    co_return std::nullopt;
  }
}

qvrx_rs::uint16 HarvesterServer::get_port() const {
  if (!port_) throw ruvo::ValueError("Port not set");
  return qvrx_rs::uint16(*port_);
}

void HarvesterServer::set_capabilities(protocols::CapabilityPairs capabilities) {
  local_capabilities_for_handshake_ = std::move(capabilities);
}

}  // namespace ruvo::server
