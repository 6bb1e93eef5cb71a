/*
 * Dials pools over WebSocket, keeps the connections that complete the handshake in a registry and
 * takes them out again when they close. start_client prepares a dial and hands attempt to run_dial
 * as its steps; attempt opens the socket, performs the handshake with username and token, then
 * registers. connection_closed and collect_garbage_once both remove entries from all_connections_,
 * the first also recording bans and the second purging expired ones. The server must be owned by a
 * shared_ptr, because its coroutines hold one to themselves while suspended; attempt relies on the
 * one start_client holds.
 */
#include "ruvo/server/harvester_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/network.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using protocols::NodeType;
using util::Err;

// A relative name is resolved against the working directory at the time of the call, so a later
// change of directory changes the result.
std::filesystem::path pool_ca_file_path() { return std::filesystem::absolute(kPoolCaFileName); }

std::shared_ptr<HarvesterServer> HarvesterServer::create(HarvesterServerArgs args) {
  return std::shared_ptr<HarvesterServer>(new HarvesterServer(std::move(args)));
}

HarvesterServer::HarvesterServer(HarvesterServerArgs args)
    : PeerServerBase(std::move(args), args.timings, args.wall_clock),
      on_disconnect_(std::move(args.on_disconnect)),
      username_(std::move(args.username)),
      token_(std::move(args.token)),
      all_connections_(log_),
      timings_(args.timings) {
  // Built once here and shared by every dial that attempt makes.
  ssl_client_context_ = std::make_shared<asio::ssl::context>(pool_ssl_context_for_root(args.private_ca_crt_key, true, log_));
}

HarvesterServer::~HarvesterServer() = default;

// ---- Tasks ----------------------------------------------------------------------

asio::awaitable<void> HarvesterServer::start() {
  start_gc_task(timings_.gc_interval, "pool client clean-up");
  co_return;
}

asio::awaitable<void> HarvesterServer::collect_garbage_once() {
  // Closed connections are gathered first and removed in a second pass, so the registry does not
  // change while its entries are being walked. The shared pointers keep each connection alive
  // while it is logged and removed.
  std::vector<std::shared_ptr<WSRuvoConnection2>> to_remove;
  for (const auto& connection : all_connections_.connections())
    if (connection->closed()) to_remove.push_back(connection);
  for (const auto& connection : to_remove) {
    log_->debug("Garbage collecting connection {} due to inactivity", connection->peer_info().host());
    all_connections_.remove(connection->peer_node_id(), *connection);
  }
  banned_peers_.purge_expired();
  co_return;
}

// ---- Registry ---------------------------------------------------------------------

asio::awaitable<bool> HarvesterServer::connection_added(std::shared_ptr<WSRuvoConnection2> connection,
                                                        ConnectionCallback2 on_connect) {
  // No dialled address is recorded on this path; only attempt passes one.
  co_return co_await register_connection(std::move(connection), std::nullopt, std::move(on_connect));
}

asio::awaitable<bool> HarvesterServer::register_connection(std::shared_ptr<WSRuvoConnection2> connection,
                                                           std::optional<types::PeerInfo> dialled,
                                                           ConnectionCallback2 on_connect) {
  auto self = shared_from_this();
  const std::string key = connection->peer_node_id();
  // When the registry does not take the connection, on_connect is not run and the caller gets
  // false.
  if (!co_await all_connections_.add(connection, key, std::move(dialled))) co_return false;
  if (connection->connection_type()) {
    if (on_connect) co_await on_connect(connection);
  } else {
    log_->error("Invalid connection type for connection {}", connection->text());
  }
  co_return true;
}

bool HarvesterServer::is_duplicate_or_self_connection(const types::PeerInfo& target_node) const {
  // The address dialled, not the one the pool announces as its server port:
  // a pool behind a proxy may name another port.
  return all_connections_.is_duplicate_or_self(target_node, port_);
}

std::optional<types::PeerInfo> HarvesterServer::dialled_address(const WSRuvoConnection2& connection) const {
  return all_connections_.dialled_address(connection);
}

std::vector<std::shared_ptr<PeerConnection>> HarvesterServer::registered_connections() const {
  // Kept in a local because both iterators of the range must come from the same vector.
  const auto connections = all_connections_.connections();
  return {connections.begin(), connections.end()};
}

asio::awaitable<void> HarvesterServer::connection_closed(WSRuvoConnection2& connection, std::int64_t ban_time,
                                                         bool closed_connection) {
  auto self = shared_from_this();
  const std::string host = connection.peer_info().host();
  // Comes before the early return below, so the ban is handled whichever way closed_connection is
  // set.
  banned_peers_.ban(host, ban_time, log_);
  // Keep the connection alive through the steps below.
  auto connection_ref = std::static_pointer_cast<WSRuvoConnection2>(connection.shared_from_this());
  // Removed before on_disconnect_ is awaited, so the owner's callback no longer finds this
  // connection in the registry.
  all_connections_.remove(connection.peer_node_id(), connection);
  // With closed_connection set, the work ends at the ban and the removal: no log line, no task
  // cancellation and no on_disconnect_ call.
  if (closed_connection) co_return;

  log_->info("Connection closed: {}", host);
  if (!connection.connection_type())
    log_->debug("Invalid connection type for connection {}, while closing. Handshake never finished.", host);
  connection.cancel_tasks();
  if (on_disconnect_) co_await on_disconnect_(connection_ref);
}

// ---- Connecting ---------------------------------------------------------------------

// Steps of start_client from opening the WebSocket to registering; the
// session and the connection go into `state` as they come into being, for
// run_dial's clean-up.
asio::awaitable<bool> HarvesterServer::attempt(const types::PeerInfo& target_node, const std::string& url,
                                               const std::string& target_text, ConnectionCallback2 on_connect,
                                               bool is_feeler, DialAttempt& state) {
  log_->debug("Connecting: {}, Peer info: {}", url, target_text);
  const BeastWsOptions ws_options = peer_ws_options();
  auto ws = co_await open_peer_websocket(log_, *ssl_client_context_, target_node, url, timings_.connect_timeout,
                                         ws_options, is_feeler);
  if (!ws) co_return false;
  // Stored before anything else can throw, so a failure in the set-up below leaves run_dial a
  // session to clean up.
  state.session = ws->session_closer();

  std::int64_t server_port = 0;
  try {
    // A ValueError here does not end the dial: it goes on with port 0, which then goes into both
    // the connection's settings and the handshake.
    server_port = get_port().value();
  } catch (const ruvo::ValueError&) {
    server_port = 0;
  }

  WSRuvoConnection2::CreateArgs create_args;
  fill_connection_settings(create_args, ws, true, server_port, state.session);
  create_args.peer_id = target_node.host();
  create_args.close_callback = close_forwarder<HarvesterServer, WSRuvoConnection2>();
  auto connection = WSRuvoConnection2::create(std::move(create_args));
  state.connection = connection;

  // Must precede registration, which reads the peer's node id and connection type. A handshake
  // that throws leaves here at once, so that connection is never registered.
  co_await connection->perform_handshake(network_id_, server_port, local_type_, username_, token_);
  const bool registered = co_await register_connection(connection, target_node, std::move(on_connect));
  // Cleared whether or not registration succeeded, while state.connection stays set.
  state.session.reset();
  if (!registered) {
    // Closed before it could be registered (by the pool or by a close from
    // elsewhere): not a success.
    log_->info("Connection to {} closed before it was registered", target_text);
    co_return false;
  }
  finish_dial(connection, target_text, is_feeler);
  co_return true;
}

asio::awaitable<bool> HarvesterServer::start_client(types::PeerInfo target_node, ConnectionCallback2 on_connect,
                                                    bool is_feeler) {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  auto self = shared_from_this();
  // Checked before any text is built or socket opened, so a refused target costs no network work.
  if (refuses_dial(target_node)) co_return false;
  const std::string target_text = target_node.repr();
  const std::string url = peer_websocket_url(target_node);
  // The captured references point into this coroutine's frame, which stays alive because run_dial
  // is awaited below; running the steps after that would leave them dangling. on_connect is copied
  // into attempt at each call.
  DialSteps steps = [this, &target_node, &url, &target_text, &on_connect, is_feeler](DialAttempt& state) {
    return attempt(target_node, url, target_text, on_connect, is_feeler, state);
  };
  // INCOMPATIBLE_PROTOCOL_VERSION is worded as refused credentials here and gives true;
  // SELF_CONNECTION gives true without a line of its own; all other codes give false.
  ProtocolFailureLine pool_lines = [this, &target_text](Err code) {
    if (code == Err::INCOMPATIBLE_PROTOCOL_VERSION) {
      log_->warn("Invalid username or token with peer {}.", target_text);
      return true;
    }
    return code == Err::SELF_CONNECTION;
  };
  co_return co_await run_dial(log_, target_text, is_feeler, invalid_protocol_ban_seconds, std::move(steps),
                              std::move(pool_lines));
}

// ---- Broadcast ----------------------------------------------------------------------

asio::awaitable<void> HarvesterServer::send_to_all(const std::vector<protocols::Message>& messages, NodeType node_type,
                                                   std::optional<qvrx_rs::bytes32> exclude) {
  auto self = shared_from_this();
  (void)exclude;  // a text peer node id never equals a bytes32
  // Awaited before the first send, so messages that fail the check by throwing reach no peer.
  co_await validate_broadcast_message_type(messages, node_type);
  // The loop walks a copy of the list, so connections may join or leave the registry while a send
  // is suspended. One that joins meanwhile does not get this broadcast.
  for (const auto& connection : get_connections()) {
    // A connection that has no type yet differs from every node type and is skipped too.
    if (connection->connection_type() != node_type) continue;
    // Sends are awaited one by one, so each peer's messages are handed over in the given order and
    // a slow send delays the peers after it. The result is dropped, so it does not stop the
    // broadcast.
    for (const protocols::Message& message : messages) (void)co_await connection->send_message(message);
  }
}

std::vector<std::shared_ptr<WSRuvoConnection2>> HarvesterServer::get_connections() const {
  return all_connections_.connections();
}

}  // namespace ruvo::server
