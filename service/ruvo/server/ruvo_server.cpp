/*
 * Builds the peer server's TLS contexts and identity, then brings connections in from two
 * directions: the listener's "/ws" route and dialling through run_dial. Both paths take the peer's
 * id from its certificate, build the connection in make_connection, await its handshake and add it
 * to all_connections_, which lookups, broadcasts and admission counts read. Coroutines here hold a
 * shared_ptr to the server while suspended, whereas the listener's callbacks hold a weak one. An
 * ending connection comes back through connection_closed, which books the ban, removes the table
 * entry and tells the node. The periodic clean-up pass closes stale peers and removes closed
 * entries from the same table.
 */
#include "ruvo/server/ruvo_server.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/error_kinds.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/hash.hpp"
#include "ruvo/util/network.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
using protocols::NodeType;
using util::Err;

namespace {

// The reason serves as both the status line's text and the body, so the body is copied first;
// moving it into response.reason earlier would leave the body with a moved-from string.
HttpResponse refusal(int status, std::string reason) {
  HttpResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = reason;
  response.reason = std::move(reason);
  return response;
}

std::string request_text(const HttpRequest& request) {
  return "<Request " + request.method + " " + request.target + " >";
}

// Inbound connections in progress from one host; the rest of the cap stays
// open to other hosts.
constexpr std::size_t kPendingInboundPerHost = 16;

// The registry's callbacks reach the server only while it exists.
asio::awaitable<HttpResponse> forward_incoming(std::weak_ptr<RuvoServer> weak, const HttpRequest& request,
                                               WebSocketUpgrade& upgrade) {
  // The locked pointer lives in this coroutine's frame, so once a request has got past this line
  // the server cannot be destroyed until incoming_connection has finished with it.
  auto owner = weak.lock();
  if (!owner) co_return refusal(503, "server closed");
  co_return co_await owner->incoming_connection(request, upgrade);
}

// The seconds of "peer_connect_timeout" (30 when absent): finite and above 0.
std::chrono::milliseconds connect_timeout_of(const YAML::Node& config) {
  const YAML::Node value = config["peer_connect_timeout"];
  // An absent key and one written with an empty value both count as unset.
  if (!value || value.IsNull()) return std::chrono::milliseconds(30000);
  const std::string text = value.as<std::string>();
  double seconds = 0;
  // The whole text must be consumed: for "30s" the parse succeeds but stops at the "s", end
  // differs from the end of the text, and the value is rejected. The upper bound of 365 days below
  // keeps the later conversion to integer milliseconds in range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400.0 * 365)
    throw ruvo::ValueError("peer_connect_timeout must be a finite number of seconds above 0, not '" + text + "'");
  // Rounding up keeps a tiny positive setting from becoming a zero timeout: 0.0001 s is 0.1 ms and
  // gives 1 ms, while 2.5 s gives exactly 2500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace

// ---- Construction -----------------------------------------------------------------

std::shared_ptr<RuvoServer> RuvoServer::create(RuvoServerArgs args) {
  // The constructor is private, so std::make_shared could not call it. The object must be owned by
  // a shared_ptr from the start because its coroutines call shared_from_this.
  return std::shared_ptr<RuvoServer>(new RuvoServer(std::move(args)));
}

// Members of args are still read after args was handed to the base, which relies on the base
// taking no more than its PeerServerArgs part. The clocks are moved here only after the base has
// received wall and monotonic. Copying a YAML::Node shares its data, so config_ sees later changes
// to the caller's configuration.
RuvoServer::RuvoServer(RuvoServerArgs args)
    : PeerServerBase(std::move(args), args.timings, args.clocks.wall, args.clocks.monotonic),
      node_(std::move(args.node)),
      root_path_(std::move(args.root_path)),
      config_(args.config),
      all_connections_(log_),
      timings_(args.timings),
      clocks_(std::move(args.clocks)),
      inbound_failure_lines_{.banned_refusal = paced_log(),
                             .close_failure = paced_log(),
                             .invalid_handshake = paced_log(),
                             .other_network = paced_log(),
                             .invalid_value = paced_log(),
                             .exception = paced_log(),
                             .upgrade_failure = paced_log(),
                             .unfinished_close = paced_log()} {
  const auto& [private_ca_crt, private_ca_key] = args.private_ca_crt_key;
  const auto& [ruvo_ca_crt, ruvo_ca_key] = args.ruvo_ca_crt_key;
  std::optional<CertAndKeyPaths> private_paths;
  std::optional<CertAndKeyPaths> public_paths;
  // The two sides are chosen separately. A farmer gets false here and true below, so it dials with
  // the network's certificate and listens with the private one; a harvester gets true twice and a
  // full node false twice.
  const bool client_private = local_type_ == NodeType::HARVESTER;
  const bool server_private = local_type_ == NodeType::HARVESTER || local_type_ == NodeType::FARMER ||
                              local_type_ == NodeType::WALLET || local_type_ == NodeType::DATA_LAYER;
  if (client_private) {
    private_paths = private_ssl_paths(root_path_, config_);
    ssl_client_context_ = std::make_shared<asio::ssl::context>(ssl_context_for_client(
        private_ca_crt, private_ca_key, private_paths->first, private_paths->second, true, log_));
  } else {
    public_paths = public_ssl_paths(root_path_, config_);
    ssl_client_context_ = std::make_shared<asio::ssl::context>(
        ssl_context_for_client(ruvo_ca_crt, ruvo_ca_key, public_paths->first, public_paths->second, true, log_));
  }
  if (server_private) {
    private_paths = private_ssl_paths(root_path_, config_);
    ssl_context_ = std::make_shared<asio::ssl::context>(ssl_context_for_server(
        private_ca_crt, private_ca_key, private_paths->first, private_paths->second, true, log_));
  } else {
    public_paths = public_ssl_paths(root_path_, config_);
    ssl_context_ = std::make_shared<asio::ssl::context>(
        ssl_context_for_server(ruvo_ca_crt, ruvo_ca_key, public_paths->first, public_paths->second, true, log_));
  }
  // No TLS 1.3 session tickets: a peer dials once and stays, and none resumes,
  // while minting the two tickets (each a copy of the session with the peer's
  // certificate) was about a third of the server's work per handshake.
  SSL_CTX_set_num_tickets(ssl_context_->native_handle(), 0);
  // At least one path is set, since a type that dials with the private certificate also listens
  // with it. Where both are set, as on a farmer, the id comes from the public certificate, the one
  // presented when dialling, so a connection the server makes to itself is recognised on the
  // accepting side.
  node_id_ = calculate_node_id(public_paths ? public_paths->first : private_paths->first);

  if (const YAML::Node exempt = config_["exempt_peer_networks"]; exempt && exempt.IsSequence()) {
    for (const auto& entry : exempt) exempt_peer_networks_.push_back(util::IPNetwork::create(entry.as<std::string>(), false));
  }
  // On other node types the optional stays empty, and incoming_connection uses that as its test
  // for whether to record a peer.
  if (local_type_ == NodeType::INTRODUCER) {
    IntroducerPeers::Options options;
    options.wall_clock = clocks_.wall;
    introducer_peers_.emplace(std::move(options));
  }
}

RuvoServer::~RuvoServer() = default;

// A missing, null or non-integer value gives the fallback: "max_inbound_wallet: many" logs an
// error and counts as 20. The error line reads the value as text with an empty default, so a list
// or map in that place cannot throw a second time.
std::int64_t RuvoServer::config_int(const char* key, std::int64_t fallback) const {
  const YAML::Node value = config_[key];
  if (!value || value.IsNull()) return fallback;
  try {
    return value.as<std::int64_t>();
  } catch (const YAML::Exception&) {
    // A bad setting of ours must not refuse (or ban) every peer.
    log_->error("Configuration value {} is not an integer: {}; using {}", key, value.as<std::string>(""), fallback);
    return fallback;
  }
}

// ---- Listening ------------------------------------------------------------------------

asio::awaitable<void> RuvoServer::start(bool prefer_ipv6, ConnectionCallback on_connect) {
  auto self = shared_from_this();
  // webserver_ is assigned only after the listener has been created, so a failed attempt to listen
  // does not count as started.
  if (webserver_) throw ruvo::RuntimeError("RuvoServer already started");
  start_gc_task(node_.crawl ? timings_.crawler_gc_interval : timings_.gc_interval, "peer server clean-up");
  // Without a port the server just dials and cleans up: on_connect is dropped, webserver_ stays
  // empty and listening() remains false.
  if (!port_) co_return;
  // Stored before the listener exists, so that the first inbound peer already finds it.
  on_connect_ = std::move(on_connect);
  WebServerOptions options;
  // The server owns the listener and the listener owns these callbacks. A shared_ptr captured in
  // them would close that circle and the server would never be destroyed.
  std::weak_ptr<RuvoServer> weak = weak_as<RuvoServer>();
  options.upgrade_routes.push_back(UpgradeRoute{
      "/ws", [weak](const HttpRequest& request, WebSocketUpgrade& upgrade) {
        return forward_incoming(weak, request, upgrade);
      }});
  options.ssl_context = ssl_context_;
  // Inbound connections count from their accept until their registration
  // or refusal: stalled in TLS, in the HTTP request or in the handshake.
  connection_slots_ = ConnectionSlots::create([weak]() {
    auto owner = weak.lock();
    if (!owner) return ConnectionSlots::Caps{};
    // The cap is worked out inside the callback, not captured as a number, so a changed
    // configuration takes effect at the next call.
    return ConnectionSlots::Caps{owner->pending_inbound_cap(), kPendingInboundPerHost};
  });
  options.connection_slots = connection_slots_;
  options.prefer_ipv6 = prefer_ipv6;
  options.logger = log_;
  options.monotonic_clock = clocks_.monotonic;
  options.log_scheduler = paced_log_scheduler();
  options.upgrade_failure_log = inbound_failure_lines_.upgrade_failure;
  auto server = co_await WebServer::create(executor_, "", get_port().value(), std::move(options));
  webserver_ = server;
  // With a configured port of 0 the system picks one. The handshakes announce port_ and the
  // self-connection check compares against it, so it has to hold the real number.
  port_ = server->listen_port().value();
  log_->info("Started listening on port: {}", *port_);
}

std::size_t RuvoServer::pending_inbound_cap() const {
  // With the defaults this is 40 - 8 + 20 + 10 + 5 = 67, giving a cap of 134. The floor of 64
  // applies once the sum is 32 or less, and it also stops a negative sum from turning into a huge
  // unsigned value.
  std::int64_t limits = config_int("target_peer_count", 40) - config_int("target_outbound_peer_count", 8) +
                        config_int("max_inbound_wallet", 20) + config_int("max_inbound_farmer", 10) +
                        config_int("max_inbound_timelord", 5);
  return static_cast<std::size_t>(std::max<std::int64_t>(64, 2 * limits));
}

asio::awaitable<HttpResponse> RuvoServer::incoming_connection(const HttpRequest& request, WebSocketUpgrade& upgrade) {
  util::task_timing::TimedCoroutineFrame timed;
  auto self = shared_from_this();
  // Refusals with an HTTP status have to come before upgrade.accept. Once the socket speaks
  // WebSocket no status can be sent, which is why the later exits return an empty response.
  if (node_.crawl) co_return refusal(403, "incoming connections not allowed for crawler");
  if (!request.remote) co_return refusal(500, "remote is None for request " + request_text(request));
  const std::string host = request.remote->host;
  if (banned_peers_.is_banned(host)) {
    const std::string text = "Peer " + host + " is banned, refusing connection";
    inbound_failure_lines_.banned_refusal->log(log_, spdlog::level::warn, "{}", text);
    co_return refusal(403, text);
  }
  // The listener counted this connection from its accept; it stays counted
  // until its registration or refusal.
  std::optional<ConnectionSlots::Slot> pending = upgrade.take_slot();
  // Runs at the point where the connection stops being pending and once more after the try block,
  // so releasing a slot must tolerate being repeated.
  const auto release_pending = [&pending] {
    if (pending) pending->release();
  };

  const BeastWsOptions ws_options = peer_ws_options();
  auto ws = co_await upgrade.accept(ws_options);
  const auto der = ws->peer_certificate_der();
  if (!der) {
    log_->warn("ssl_object is None for request {}", request_text(request));
    // Nobody else would ever close an upgraded socket without a connection.
    ws->close_socket();
    co_return HttpResponse{};
  }
  const qvrx_rs::bytes32 peer_id = util::std_hash(ruvo::ByteView(*der));
  // The peer presented our own certificate, so the server has reached itself. The socket is closed
  // before any connection object exists, so there is no ban and no table entry.
  if (peer_id == node_id_) {
    ws->close_socket();
    co_return HttpResponse{};
  }

  std::shared_ptr<WSRuvoConnection> connection;
  // C++ forbids co_await inside a catch handler, and closing a failed connection has to be
  // awaited. The exception is therefore kept here and dealt with after the try block.
  std::exception_ptr failure;
  bool own_callback_failed = false;
  try {
    connection = make_connection(ws, false, peer_id, ws->session_closer());
    std::int64_t server_port = 0;
    if (port_) server_port = get_port().value();
    co_await connection->perform_handshake(network_id_, server_port, local_type_);
    // The type chooses the admission limit and the introducer's list below, so a handshake that
    // returns without setting it counts as a failure. This error is classed as other and brings no
    // ban.
    if (!connection->connection_type())
      throw ruvo::RuntimeError("handshake failed to set connection type, still None");
    const NodeType type = *connection->connection_type();
    if (!accept_inbound_connections(type) &&
        !util::is_in_network(connection->peer_info().host(), exempt_peer_networks_)) {
      log_->info("Not accepting inbound connection: {}.Inbound limit reached.", connection->get_peer_logging().repr());
      // Freed before the close is awaited, so a peer slow to close does not keep others from being
      // accepted.
      release_pending();
      co_await connection->close();
    } else {
      // False means the connection had closed by the time it could be stored; neither on_connect
      // nor the introducer's list then hears of it. An inbound peer has no dialled address, hence
      // the nullopt.
      const bool stored = co_await all_connections_.add(connection, peer_id, std::nullopt);
      release_pending();
      if (stored) {
        if (on_connect_) {
          // Raised before the await and lowered after it, so it is still true afterwards only if
          // the callback threw. That is how the code below tells our failure from the peer's.
          own_callback_failed = true;
          co_await on_connect_(connection);
          own_callback_failed = false;
        }
        if (introducer_peers_ && type == NodeType::FULL_NODE) introducer_peers_->add(connection->get_peer_info());
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  release_pending();
  if (failure) {
    // Cancellation comes from our side and passes through before any ban, close code or log line
    // is chosen.
    if (util::is_cancellation(failure)) std::rethrow_exception(failure);
    // The row of the failure: its ban, close code and line.
    enum class Row { invalid_handshake, other_network, other_protocol, invalid_value, other };
    // These defaults stand when something other than a std::exception was thrown: no ban, code
    // UNKNOWN and the text "unknown error".
    Row row = Row::other;
    Err code = Err::UNKNOWN;
    std::string what = "unknown error";
    std::string stack = what;
    // Rethrowing sorts the failure by type. The first matching handler wins, so the specific types
    // must stay ahead of std::exception. The texts are copied out because they are used after the
    // handlers have ended.
    try {
      std::rethrow_exception(failure);
    } catch (const util::ProtocolError& e) {
      code = e.code();
      row = code == Err::INVALID_HANDSHAKE        ? Row::invalid_handshake
            : code == Err::INCOMPATIBLE_NETWORK_ID ? Row::other_network
                                                   : Row::other_protocol;
      what = e.what();
      stack = error_stack_text(e);
    } catch (const ruvo::ValueError& e) {
      row = Row::invalid_value;
      what = e.what();
      stack = error_stack_text(e);
    } catch (const std::exception& e) {
      what = e.what();
      stack = error_stack_text(e);
    } catch (...) {
    }
    // Our own callback's failure is no fault of the peer's.
    const std::int64_t ban = row == Row::other || own_callback_failed ? 0 : invalid_protocol_ban_seconds;
    // A flood of failing peers repeats these lines; our own callback's
    // failure is rare and told each time.
    const auto& lines = inbound_failure_lines_;
    // A peer on another network is closed with a ban of 10 seconds and INCOMPATIBLE_NETWORK_ID; a
    // plain runtime error gives no ban and UNKNOWN. The pointer is null when make_connection
    // itself threw.
    if (connection) co_await close_failed_connection(log_, *connection, ban, code, lines.close_failure.get());
    switch (row) {
      case Row::invalid_handshake:
        lines.invalid_handshake->log(log_, spdlog::level::warn,
                                     "Invalid handshake with peer. Maybe the peer is running old software.");
        break;
      case Row::other_network:
        lines.other_network->log(log_, spdlog::level::warn,
                                 "Incompatible network ID. Maybe the peer is on another network");
        break;
      case Row::invalid_value:
        log_paced(own_callback_failed ? nullptr : lines.invalid_value.get(), log_, spdlog::level::warn,
                  "{} - closing connection", what);
        break;
      case Row::other_protocol:
      case Row::other:
        log_paced(own_callback_failed ? nullptr : lines.exception.get(), log_, spdlog::level::err,
                  "Exception {}, exception Stack: {}", what, stack);
        break;
    }
    // A socket that no connection took over is closed here.
    if (!connection) ws->close_socket();
  }
  // The route's handler lasts as long as the peer stays connected. After a failure the connection
  // was closed above, and this waits for that to complete.
  if (connection) co_await connection->wait_until_closed();
  co_return HttpResponse{};
}

// Shared by both directions. The connection it returns has not done its handshake and is not in
// the table; those steps, and closing on failure, are the caller's.
std::shared_ptr<WSRuvoConnection> RuvoServer::make_connection(std::shared_ptr<BeastWsTransport> ws, bool is_outbound,
                                                              const qvrx_rs::bytes32& peer_id,
                                                              std::optional<SessionCloser> session) {
  std::int64_t server_port = 0;
  if (port_) server_port = get_port().value();
  WSRuvoConnection::CreateArgs args;
  // The common settings go in first, so the assignments that follow have the last word.
  fill_connection_settings(args, std::move(ws), is_outbound, server_port, std::move(session));
  if (received_message_callback_) {
    // The connection layer hands over its base type while the server's callback wants the concrete
    // one. The static cast holds because these args are used to create a WSRuvoConnection and
    // nothing else.
    args.received_message_callback = [callback = received_message_callback_](PeerConnection& connection) {
      return callback(std::static_pointer_cast<WSRuvoConnection>(connection.shared_from_this()));
    };
  }
  args.close_callback = close_forwarder<RuvoServer, WSRuvoConnection>();
  args.peer_id = peer_id;
  args.timings.stamp_every_self_limit_refusal = false;
  args.clocks = clocks_;
  return WSRuvoConnection::create(std::move(args));
}

// ---- Dialling -----------------------------------------------------------------------------

asio::awaitable<bool> RuvoServer::start_client(types::PeerInfo target_node, ConnectionCallback on_connect,
                                               bool is_feeler) {
  util::task_timing::TimedCoroutineFrame timed;
  auto self = shared_from_this();
  if (refuses_dial(target_node)) co_return false;
  const std::string url = peer_websocket_url(target_node);
  // The step captures this frame's variables by reference, and attempt keeps target_node and url
  // as references too. That is valid because run_dial is awaited right here, so the frame outlives
  // its use of them.
  DialSteps steps = [this, &target_node, &url, &on_connect, is_feeler](DialAttempt& state) {
    return attempt(target_node, url, on_connect, is_feeler, state);
  };
  co_return co_await run_dial(log_, target_node.repr(), is_feeler, invalid_protocol_ban_seconds, std::move(steps));
}

asio::awaitable<bool> RuvoServer::attempt(const types::PeerInfo& target_node, const std::string& url,
                                          ConnectionCallback on_connect, bool is_feeler, DialAttempt& state) {
  const std::string target_text = target_node.repr();
  // Read per attempt, so an unusable setting throws before any traffic is sent, and a corrected
  // one applies to the next dial.
  const auto timeout = connect_timeout_of(config_);
  log_->debug("Connecting: {}, Peer info: {}", url, target_text);
  const BeastWsOptions ws_options = peer_ws_options();
  auto ws = co_await open_peer_websocket(log_, *ssl_client_context_, target_node, url, timeout, ws_options, is_feeler);
  if (!ws) co_return false;
  // From here on progress is written into state, since this coroutine's locals are gone once it
  // throws or returns. What state holds is what run_dial can still close.
  state.session = ws->session_closer();

  const auto der = ws->peer_certificate_der();
  if (!der) throw ruvo::ValueError("ssl_object is None for " + url);
  const qvrx_rs::bytes32 peer_id = util::std_hash(ruvo::ByteView(*der));
  // Identity is known only once the certificate has arrived, so this catches our own server
  // reached under an address that the check before dialling did not recognise.
  if (peer_id == node_id_) {
    log_->info("Connected to a node with the same peer ID, disconnecting: {} {}", target_text, peer_id.hex());
    co_return false;
  }
  std::int64_t server_port = 0;
  if (port_) server_port = get_port().value();

  auto connection = make_connection(ws, true, peer_id, state.session);
  // Set before the handshake, so that a connection whose handshake fails can still be closed and
  // its host banned.
  state.connection = connection;
  co_await connection->perform_handshake(network_id_, server_port, local_type_);
  // The dialled address is stored with the entry, and is_duplicate_or_self_connection can later
  // match against it. Inbound connections pass none.
  const bool stored = co_await all_connections_.add(connection, peer_id, target_node);
  if (!stored) {
    log_->info("Connection to {} closed before it was registered", target_text);
    co_return false;
  }
  state.session.reset();  // the connection's now
  if (on_connect) {
    // The same flag pattern as for inbound peers: it stays true only if the callback throws, which
    // spares the peer a ban.
    state.own_callback_failed = true;
    co_await on_connect(connection);
    state.own_callback_failed = false;
  }
  // Comes after on_connect, so the callback also runs for a feeler before that connection is
  // closed.
  finish_dial(connection, target_text, is_feeler);
  co_return true;
}

// ---- Registry ------------------------------------------------------------------------------

asio::awaitable<bool> RuvoServer::connection_added(std::shared_ptr<WSRuvoConnection> connection,
                                                   ConnectionCallback on_connect) {
  // Admission limits and exempt networks are not consulted here, unlike in incoming_connection; a
  // caller that needs them has to ask first.
  auto self = shared_from_this();
  const qvrx_rs::bytes32 key = connection->peer_node_id();
  const bool stored = co_await all_connections_.add(connection, key, std::nullopt);
  if (stored && on_connect) co_await on_connect(connection);
  co_return stored;
}

bool RuvoServer::is_duplicate_or_self_connection(const types::PeerInfo& target_node) const {
  return all_connections_.is_duplicate_or_self(target_node, port_);
}

asio::awaitable<void> RuvoServer::connection_closed(WSRuvoConnection& connection, std::int64_t ban_time,
                                                    bool closed_connection) {
  // The ban is booked ahead of the early return below, so a repeated close that carries a ban
  // still counts.
  auto self = shared_from_this();
  const std::string host = connection.peer_info().host();
  // A flood of inbound peers repeats the ban's line; a peer we dialled is
  // told each time.
  banned_peers_.ban(host, ban_time, log_, connection.is_outbound() ? PacedBanLines{} : inbound_ban_lines());
  // The table may hold the last other reference. Without this one, removing the entry could
  // destroy the connection while the lines below still use it.
  auto connection_ref = std::static_pointer_cast<WSRuvoConnection>(connection.shared_from_this());
  // Passing the connection along with its id matters when a peer has reconnected: the late close
  // of the old connection must not drop the new one stored under the same id.
  all_connections_.remove(connection.peer_node_id(), connection);
  if (closed_connection) co_return;

  // A flood of inbound peers that fail their handshake repeats this line as
  // it does their failures' lines; a peer that finished its handshake, or one
  // we dialled, is told each time.
  const bool handshake_failed_inbound = !connection.is_outbound() && !connection.connection_type();
  log_paced(handshake_failed_inbound ? inbound_failure_lines_.unfinished_close.get() : nullptr, log_,
            spdlog::level::info, "Connection closed: {}, node id: {}", host, connection.peer_node_id().hex());
  if (!connection.connection_type())
    log_->debug("Invalid connection type for connection {}, while closing. Handshake never finished.", host);
  connection.cancel_tasks();
  // The hook runs last, when the entry is gone and the tasks are cancelled, so a hook that lists
  // the connections does not find this one under its id.
  if (node_.on_disconnect) co_await node_.on_disconnect(connection_ref);
}

std::vector<std::shared_ptr<WSRuvoConnection>> RuvoServer::get_connections(std::optional<NodeType> node_type,
                                                                           std::optional<bool> outbound) const {
  // The result is a snapshot of owning pointers. Callers can await between elements while the
  // table changes, and the connections stay alive meanwhile.
  std::vector<std::shared_ptr<WSRuvoConnection>> out;
  for (const auto& [key, entry] : all_connections_.entries()) {
    const auto& connection = entry.connection;
    // The connection's type is itself optional. One without a type compares unequal to any
    // requested type and is left out.
    if (node_type && connection->connection_type() != node_type) continue;
    // The first test asks whether a direction was given, not which one: false selects inbound
    // connections, and nullopt selects both directions.
    if (outbound && connection->is_outbound() != *outbound) continue;
    out.push_back(connection);
  }
  return out;
}

std::vector<std::shared_ptr<PeerConnection>> RuvoServer::registered_connections() const {
  const auto connections = all_connections_.connections();
  return {connections.begin(), connections.end()};
}

std::shared_ptr<WSRuvoConnection> RuvoServer::connection_of(const qvrx_rs::bytes32& node_id) const {
  return all_connections_.find(node_id);
}

// ---- Broadcasts -------------------------------------------------------------------------------

asio::awaitable<void> RuvoServer::send_to_all(const std::vector<protocols::Message>& messages, NodeType node_type,
                                              std::optional<qvrx_rs::bytes32> exclude) {
  co_await send_to_all_if(messages, node_type, {}, exclude);
}

asio::awaitable<void> RuvoServer::send_to_all_if(const std::vector<protocols::Message>& messages, NodeType node_type,
                                                 std::function<bool(const WSRuvoConnection&)> predicate,
                                                 std::optional<qvrx_rs::bytes32> exclude) {
  // This covers the server alone. The messages are held by reference across the waits, so the
  // caller must keep the vector alive until the broadcast has finished.
  auto self = shared_from_this();
  co_await validate_broadcast_message_type(messages, node_type);
  for (const auto& connection : get_connections(node_type)) {
    if (exclude && connection->peer_node_id() == *exclude) continue;
    if (predicate && !predicate(*connection)) continue;
    // One peer gets the messages in their given order before the next peer's turn. The result of a
    // send is ignored and does not end the broadcast.
    for (const protocols::Message& message : messages) (void)co_await connection->send_message(message);
  }
}

asio::awaitable<void> RuvoServer::send_to_specific(const std::vector<protocols::Message>& messages,
                                                   const qvrx_rs::bytes32& node_id) {
  auto self = shared_from_this();
  // Looked up once: if the peer reconnects between two messages, the rest still go to the
  // connection found here.
  auto connection = connection_of(node_id);
  if (!connection) co_return;
  for (const protocols::Message& message : messages) (void)co_await connection->send_message(message);
}

// ---- Admission and trust ----------------------------------------------------------------------------

bool RuvoServer::accept_inbound_connections(NodeType node_type) const {
  // One ceiling for every inbound connection, whatever the types: a node
  // type without a limit of its own must not take every socket.
  const std::int64_t ceiling = config_int("max_inbound_connections", 1000);
  // The connection being judged is not yet in the table, so the counts cover those already kept.
  // With a limit of 1000, 999 lets it in and 1000 does not. Peers from exempt networks count too,
  // although the caller lets them past the refusal.
  if (static_cast<std::int64_t>(get_connections(std::nullopt, false).size()) >= ceiling) return false;
  if (local_type_ != NodeType::FULL_NODE) return true;
  const auto inbound_count = static_cast<std::int64_t>(get_connections(node_type, false).size());
  switch (node_type) {
    case NodeType::FULL_NODE:
      // With the defaults the limit is 32, so the 32nd inbound full node is kept and the 33rd
      // refused. An outbound target equal to or above the total leaves room for none.
      return inbound_count < config_int("target_peer_count", 40) - config_int("target_outbound_peer_count", 8);
    case NodeType::WALLET:
      return inbound_count < config_int("max_inbound_wallet", 20);
    case NodeType::FARMER:
      return inbound_count < config_int("max_inbound_farmer", 10);
    case NodeType::TIMELORD:
      return inbound_count < config_int("max_inbound_timelord", 5);
    default:
      return true;
  }
}

// Both settings are read on each call. A "trusted_cidrs" that is not a list gives no ranges, and a
// "testing" value that is not a boolean counts as false.
bool RuvoServer::is_trusted_peer(const WSRuvoConnection& peer, const std::unordered_set<std::string>& trusted_peers) const {
  std::vector<std::string> cidrs;
  if (const YAML::Node node = config_["trusted_cidrs"]; node && node.IsSequence())
    for (const auto& entry : node) cidrs.push_back(entry.as<std::string>());
  bool testing = false;
  if (const YAML::Node node = config_["testing"]; node && !node.IsNull()) testing = node.as<bool>(false);
  return util::is_trusted_peer(peer.peer_info().host(), peer.peer_node_id(), trusted_peers, cidrs, testing);
}

// ---- Upkeep ------------------------------------------------------------------------------------------

asio::awaitable<void> RuvoServer::collect_garbage_once() {
  const bool crawler = node_.crawl;
  // On other node types the pass removes closed entries but closes nobody for silence.
  const bool drops_idle = local_type_ == NodeType::FULL_NODE || local_type_ == NodeType::WALLET;
  const double now = clocks_.monotonic();
  // Collected first and handled afterwards, because closing a connection leads to its removal from
  // the table that this loop is walking.
  std::vector<std::shared_ptr<WSRuvoConnection>> to_remove;
  for (const auto& [key, entry] : all_connections_.entries()) {
    const auto& connection = entry.connection;
    if (connection->closed()) {
      to_remove.push_back(connection);
    } else if (drops_idle && connection->connection_type() == NodeType::FULL_NODE) {
      // A crawler judges by age: a peer connected at 100 is stale at 105.5 even if it has just
      // sent something. Other servers judge by silence, so 1800 seconds without a message is still
      // tolerated and 1801 is not.
      const bool stale = crawler ? now - connection->creation_monotonic_time() > timings_.crawler_age_limit_seconds
                                 : now - connection->last_message_monotonic_time() > timings_.idle_limit_seconds;
      if (stale) to_remove.push_back(connection);
    }
  }
  for (const auto& connection : to_remove) {
    log_->debug("Garbage collecting connection {} due to inactivity", connection->peer_info().host());
    // Asked again because awaiting an earlier close lets other work run, and this connection may
    // have closed in the meantime. A closed one needs no more than its entry removed.
    if (connection->closed())
      all_connections_.remove(connection->peer_node_id(), *connection);
    else
      co_await connection->close();
  }
  banned_peers_.purge_expired();
}

// ---- Settings ---------------------------------------------------------------------------------------

void RuvoServer::set_received_message_callback(ConnectionCallback callback) {
  // make_connection copies the callback into the connection it builds, so a new value affects
  // later connections and leaves existing ones as they are. Set it before start to cover the first
  // peers.
  received_message_callback_ = std::move(callback);
}

}  // namespace ruvo::server
