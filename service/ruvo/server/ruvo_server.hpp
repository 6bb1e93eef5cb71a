#pragma once
// RuvoServer: the peer server of one node. It listens for peers on "/ws"
// (TLS WebSocket, the peer's certificate required), dials peers, runs the
// Handshake on each new connection, keeps the table of open connections (at
// most one per peer node id, the SHA-256 digest of the peer's certificate) and
// the table of banned hosts, cleans up idle connections, broadcasts, answers
// admission and trust questions, learns its public address and, on an
// introducer, keeps the list of full-node peers that connected.
//
// Its own bugs never ban a peer: an on_connect callback that fails closes the
// connection without a ban, and a broadcast of a message type that expects a
// reply fails without sending anything or closing anybody.
//
// The network's CA is made per installation, so only peers whose
// certificates that CA signed (nodes of the same installation) can connect.
//
// Lifetime: made by `create` and held by std::shared_ptr (its tasks and the
// connections' callbacks keep it alive while they run). The API object and
// the node's hooks belong to the caller and must outlive the server.
// Shutdown is `close_all` then `co_await await_closed()`; the destructor does
// not wait.
//
// Threads: every operation runs on the executor given to `create` (the
// node's event loop), one thread; nothing is locked.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <yaml-cpp/yaml.h>

#include "base/logger.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/server/api_protocol.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/ban_table.hpp"
#include "ruvo/server/introducer_peers.hpp"
#include "ruvo/server/peer_dialling.hpp"
#include "ruvo/server/peer_registry.hpp"
#include "ruvo/server/peer_server_base.hpp"
#include "ruvo/server/ssl_context.hpp"
#include "ruvo/server/web_server.hpp"
#include "ruvo/server/ws_ruvo_connection.hpp"
#include "ruvo/types/peer_info.hpp"
#include "ruvo/util/ip_network.hpp"
#include "ruvo/util/ordered_map.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ruvo::server {

// Awaited with a connection whose handshake has finished (on_connect), or
// before a connection handles a message (the received-message callback).
using ConnectionCallback = std::function<boost::asio::awaitable<void>(std::shared_ptr<WSRuvoConnection>)>;

// What the server consults of its node.
struct PeerNode {
  // A crawler accepts no inbound connection and drops full-node peers soon.
  bool crawl = false;
  // Awaited with every connection that has closed; may be empty.
  ConnectionCallback on_disconnect;
};

// Waits and bounds of the server; shorter values serve tests.
struct RuvoServerTimings : PeerServerTimings {
  // Between two clean-up passes on a crawler.
  std::chrono::milliseconds crawler_gc_interval{2000};
  // A full-node peer silent for longer than this is closed (seconds, on the
  // monotonic clock) ...
  double idle_limit_seconds = 1800;
  // ... or, on a crawler, one older than this.
  double crawler_age_limit_seconds = 5;
};

struct RuvoServerArgs : PeerServerArgs {
  RuvoServerArgs() : PeerServerArgs(protocols::NodeType::FULL_NODE, "ruvo.server.server") {}

  PeerNode node;
  std::filesystem::path root_path;
  // The node's configuration section: "ssl", "exempt_peer_networks",
  // "peer_connect_timeout", the inbound limits, "trusted_cidrs", "testing".
  // Read at each use.
  YAML::Node config;
  CertAndKeyPaths private_ca_crt_key;
  CertAndKeyPaths ruvo_ca_crt_key;
  RuvoServerTimings timings{};
  ConnectionClocks clocks{};
};

class RuvoServer final : public PeerServerBase {
 public:
  static constexpr std::int64_t invalid_protocol_ban_seconds = 10;

  // Logs "Service capabilities: ...", chooses the TLS material by node type
  // (harvester: private for both sides; farmer, wallet, data layer: dial with
  // the network's, listen with the private; full node, timelord, introducer:
  // the network's for both) and reads the exempt networks. Fails with the
  // configuration's ruvo::KeyError for a missing "ssl" entry, the TLS errors
  // of a file that cannot be used, or ruvo::ValueError for an exempt entry
  // that names no network.
  static std::shared_ptr<RuvoServer> create(RuvoServerArgs args);

  ~RuvoServer() override;

  // ---- Listening ---------------------------------------------------------------
  // Starts the clean-up task (unless one runs) and, with a port, listens on
  // every local address; the port actually bound replaces a configured 0.
  // ruvo::RuntimeError "RuvoServer already started" once listening; a
  // failure to listen reaches the caller.
  boost::asio::awaitable<void> start(bool prefer_ipv6 = false, ConnectionCallback on_connect = {});

  // Serves one upgrade request on "/ws" (the listener's route): refusals as
  // HTTP errors (403 crawler or banned host, 500 no remote address);
  // otherwise the WebSocket, the handshake, admission and registration, and
  // then waits until the connection closes. The listener admits connections
  // in progress (from accept to registration or refusal) only under caps
  // overall and per host, and closes the others at once.
  boost::asio::awaitable<HttpResponse> incoming_connection(const HttpRequest& request, WebSocketUpgrade& upgrade);

  // ---- Dialling ------------------------------------------------------------------
  // Dials the peer, runs the handshake and registers the connection; true on
  // success. Refused without traffic for our own address, a duplicate or a
  // banned host. Every failure is logged and gives false; a connection that
  // failed after it was made is closed with a ban of
  // invalid_protocol_ban_seconds (except a failing on_connect: no ban). A
  // feeler is closed right after it was registered. Cancellation passes
  // through.
  boost::asio::awaitable<bool> start_client(types::PeerInfo target_node, ConnectionCallback on_connect = {},
                                            bool is_feeler = false);

  // ---- Registry ------------------------------------------------------------------
  // Registers a connection whose handshake is done: an older connection of
  // the same node id is closed first (no ban), a connection closed by then is
  // not stored (false), then on_connect runs (its failure propagates).
  boost::asio::awaitable<bool> connection_added(std::shared_ptr<WSRuvoConnection> connection,
                                                ConnectionCallback on_connect = {});

  // True for our own port on a local host, or the address of an open
  // connection (the address dialled, else the peer's host and its announced
  // server port).
  bool is_duplicate_or_self_connection(const types::PeerInfo& target_node) const override;

  // The close callback of every connection: books a ban (never of a local
  // host), drops the table entry if it is this very connection and, on the
  // first close, logs (paced for an inbound peer that never finished its
  // handshake), cancels its tasks and tells the node.
  boost::asio::awaitable<void> connection_closed(WSRuvoConnection& connection, std::int64_t ban_time,
                                                 bool closed_connection = false);

  // The table's connections in table order, filtered by the peer's node type
  // and direction (none: any).
  std::vector<std::shared_ptr<WSRuvoConnection>> get_connections(
      std::optional<protocols::NodeType> node_type = std::nullopt, std::optional<bool> outbound = std::nullopt) const;
  // The connection of `node_id`, or null.
  std::shared_ptr<WSRuvoConnection> connection_of(const qvrx_rs::bytes32& node_id) const;

  // ---- Broadcasts and targeted calls ----------------------------------------------
  // After validate_broadcast_message_type, queues every message on every
  // connection of `node_type` except `exclude`, in table order.
  boost::asio::awaitable<void> send_to_all(const std::vector<protocols::Message>& messages,
                                           protocols::NodeType node_type,
                                           std::optional<qvrx_rs::bytes32> exclude = std::nullopt);
  // The same, only to connections for which `predicate` holds (asked only for
  // connections of the type that are not excluded).
  boost::asio::awaitable<void> send_to_all_if(const std::vector<protocols::Message>& messages,
                                              protocols::NodeType node_type,
                                              std::function<bool(const WSRuvoConnection&)> predicate,
                                              std::optional<qvrx_rs::bytes32> exclude = std::nullopt);
  // Queues the messages on the connection of `node_id` (any type; no check);
  // nothing when it is not connected.
  boost::asio::awaitable<void> send_to_specific(const std::vector<protocols::Message>& messages,
                                                const qvrx_rs::bytes32& node_id);
  // call_api on the connection of `node_id`; nothing when it is not connected.
  template <auto Method, class Reply, util::Streamable Record>
  boost::asio::awaitable<std::optional<PeerConnection::ApiReply<Reply>>> call_api_of_specific(
      const Record& message_data, qvrx_rs::bytes32 node_id) {
    auto connection = connection_of(node_id);
    if (!connection) co_return std::nullopt;
    co_return co_await connection->template call_api<Method, Reply>(message_data);
  }

  // ---- Admission and trust ----------------------------------------------------------
  // Whether one more inbound connection of `node_type` may be kept: on a full
  // node under the limits of the configuration ("target_peer_count" minus
  // "target_outbound_peer_count", "max_inbound_wallet", "max_inbound_farmer",
  // "max_inbound_timelord"); any server also under the ceiling
  // "max_inbound_connections" for all inbound connections together.
  bool accept_inbound_connections(protocols::NodeType node_type) const;
  // Trusted by address (a local one unless "testing", or inside
  // "trusted_cidrs") or by node id (a key of `trusted_peers`).
  bool is_trusted_peer(const WSRuvoConnection& peer, const std::unordered_set<std::string>& trusted_peers) const;

  // ---- Settings -------------------------------------------------------------------------
  void set_received_message_callback(ConnectionCallback callback);

  // ---- State -----------------------------------------------------------------------------
  const qvrx_rs::bytes32& node_id() const noexcept { return node_id_; }
  protocols::NodeType local_type() const noexcept { return local_type_; }
  const std::vector<util::IPNetwork>& exempt_peer_networks() const noexcept { return exempt_peer_networks_; }
  const BanTable& banned_peers() const noexcept { return banned_peers_; }
  IntroducerPeers* introducer_peers() noexcept { return introducer_peers_ ? &*introducer_peers_ : nullptr; }
  bool listening() const noexcept { return static_cast<bool>(webserver_); }
  // Inbound connections between their accept and their registration or
  // refusal (in TLS, in the HTTP request, or in the handshake).
  std::size_t connections_in_progress() const noexcept {
    return connection_slots_ ? connection_slots_->in_use() : 0;
  }
  const RuvoServerTimings& timings() const noexcept { return timings_; }

 private:
  explicit RuvoServer(RuvoServerArgs args);

  std::vector<std::shared_ptr<PeerConnection>> registered_connections() const override;
  boost::asio::awaitable<void> collect_garbage_once() override;
  boost::asio::awaitable<bool> attempt(const types::PeerInfo& target_node, const std::string& url,
                                       ConnectionCallback on_connect, bool is_feeler, DialAttempt& state);
  boost::asio::awaitable<void> serve_inbound(std::shared_ptr<BeastWsTransport> ws, qvrx_rs::bytes32 peer_id,
                                             std::string host);
  std::shared_ptr<WSRuvoConnection> make_connection(std::shared_ptr<BeastWsTransport> ws, bool is_outbound,
                                                    const qvrx_rs::bytes32& peer_id,
                                                    std::optional<SessionCloser> session);
  std::int64_t config_int(const char* key, std::int64_t fallback) const;
  std::size_t pending_inbound_cap() const;

  PeerNode node_;
  std::filesystem::path root_path_;
  YAML::Node config_;
  std::shared_ptr<boost::asio::ssl::context> ssl_context_;
  qvrx_rs::bytes32 node_id_;
  std::vector<util::IPNetwork> exempt_peer_networks_;
  PeerRegistry<WSRuvoConnection, qvrx_rs::bytes32> all_connections_;
  ConnectionCallback on_connect_;
  std::optional<IntroducerPeers> introducer_peers_;
  ConnectionCallback received_message_callback_;
  RuvoServerTimings timings_;
  ConnectionClocks clocks_;
  std::shared_ptr<ConnectionSlots> connection_slots_;
  // The lines of an inbound peer refused or failed before it was registered,
  // which a flood of such peers would repeat: one paced log per kind.
  struct InboundFailureLines {
    std::shared_ptr<RateLimitedLog> banned_refusal;
    std::shared_ptr<RateLimitedLog> close_failure;
    std::shared_ptr<RateLimitedLog> invalid_handshake;
    std::shared_ptr<RateLimitedLog> other_network;
    std::shared_ptr<RateLimitedLog> invalid_value;
    std::shared_ptr<RateLimitedLog> exception;
    std::shared_ptr<RateLimitedLog> upgrade_failure;  // the listener's, before the WebSocket
    std::shared_ptr<RateLimitedLog> unfinished_close;  // "Connection closed" before the handshake was done
  };
  InboundFailureLines inbound_failure_lines_;
};

}  // namespace ruvo::server
