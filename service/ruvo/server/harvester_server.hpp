#pragma once
// HarvesterServer: the service's pool client. It owns what the harvester needs
// to hold its one outbound link to the pool server: the TLS context that
// trusts only the pool's CA file, the login (user name and token), the
// registry of open connections, the table of banned hosts and a clean-up
// task, and it is the close callback of every connection it opens. It never
// listens and never accepts a peer.
//
// Every pool connection has the empty peer node id, so the registry holds at
// most one connection: registering a new one first closes the one before it.
// Bans are kept per host under the host's canonical text (an IPv4-mapped
// IPv6 address counts as its IPv4 address); a local host is never banned.
//
// Lifetime: made by `create` and held by std::shared_ptr (its tasks and the
// connections' callbacks keep it alive while they run). The API object and
// the node's hook belong to the caller and must outlive the client. Shutdown
// is `close_all` then `co_await await_closed()`; the destructor does not wait.
//
// Threads: every operation runs on the executor given to `create` (the
// service's event loop), one thread; nothing is locked.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/server/api_protocol.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/ban_table.hpp"
#include "ruvo/server/peer_dialling.hpp"
#include "ruvo/server/peer_registry.hpp"
#include "ruvo/server/pool_ws_connection.hpp"
#include "ruvo/server/rate_limits.hpp"
#include "ruvo/types/peer_info.hpp"
#include "ruvo/util/ordered_map.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ruvo::server {

class WebServer;

// The pool's CA file, read from the service's working folder.
inline constexpr const char* kPoolCaFileName = "ca.crt";
// The absolute path of kPoolCaFileName in the working folder.
std::filesystem::path pool_ca_file_path();

// The on-connect callback of start_client.
using ConnectionCallback2 = std::function<boost::asio::awaitable<void>(std::shared_ptr<WSRuvoConnection2>)>;

// The node's hook, awaited when a connection has closed (the harvester's
// on_disconnect). May be empty.
using OnDisconnect = std::function<boost::asio::awaitable<void>(std::shared_ptr<WSRuvoConnection2>)>;

// Waits of the pool client; shorter values serve tests.
struct HarvesterServerTimings {
  // Between two passes of the clean-up task (the first comes one interval
  // after start).
  std::chrono::milliseconds gc_interval{600000};
  // Opening the WebSocket (TCP, TLS and upgrade).
  std::chrono::milliseconds connect_timeout{30000};
  // Heartbeat of the WebSocket.
  std::chrono::milliseconds heartbeat{60000};
  // The longest await_closed waits for the connections to close.
  std::chrono::milliseconds close_wait_limit{30000};
  // An address-echo request, from connecting to the whole body.
  std::chrono::milliseconds address_echo_timeout{15000};
  // Handed to every connection.
  ConnectionTimings connection{};
};

struct HarvesterServerArgs {
  boost::asio::any_io_executor executor;
  std::optional<std::int64_t> port;  // none in the pool role
  OnDisconnect on_disconnect;        // the node's hook
  ApiProtocol* api = nullptr;        // not owned
  protocols::NodeType local_type = protocols::NodeType::HARVESTER;
  std::int64_t ping_interval = 120;  // kept, never read
  std::string network_id;
  std::int64_t inbound_rate_limit_percent = 100;
  std::int64_t outbound_rate_limit_percent = 30;
  protocols::CapabilityPairs capabilities;
  // The pool's CA certificate file (pool_ca_file_path() in the service).
  std::filesystem::path private_ca_crt_key;
  ClassForType class_for_type;
  std::string username;
  std::string token;
  std::string name = "ruvo.pool.harvester_server";
  // The public address-echo services, asked in this order (https:// URLs;
  // http:// is accepted as well).
  std::vector<std::string> address_echo_urls = {"https://checkip.amazonaws.com/", "https://api.ipify.org/"};
  HarvesterServerTimings timings{};
  WallClock wall_clock = system_wall_clock;
};

class HarvesterServer final : public std::enable_shared_from_this<HarvesterServer> {
 public:
  // The ban after a connection attempt that ended in an error.
  static constexpr std::int64_t invalid_protocol_ban_seconds = 10;

  // Logs "Service capabilities: ..." and makes the TLS context (the CA file
  // that cannot be loaded fails here: std::filesystem::filesystem_error or
  // boost::system::system_error).
  static std::shared_ptr<HarvesterServer> create(HarvesterServerArgs args);

  HarvesterServer(const HarvesterServer&) = delete;
  HarvesterServer& operator=(const HarvesterServer&) = delete;
  ~HarvesterServer();

  // Starts the clean-up task unless one runs.
  boost::asio::awaitable<void> start();

  // Opens, logs in and registers a connection to the pool; true on success.
  // Refused without traffic when the target is already connected (or is our
  // own port on this machine) or its host is banned. Every failure is logged
  // and gives false; a connection that failed after it was made is closed
  // with a ban of invalid_protocol_ban_seconds. Cancellation passes through
  // (nothing logged, no ban).
  boost::asio::awaitable<bool> start_client(types::PeerInfo target_node, ConnectionCallback2 on_connect = {},
                                            bool is_feeler = false);

  // Registers a connection whose handshake is done; a closed connection is
  // not registered (false). An older connection under the same key is closed
  // first.
  boost::asio::awaitable<bool> connection_added(std::shared_ptr<WSRuvoConnection2> connection,
                                                ConnectionCallback2 on_connect = {});

  // True when `target_node` is this client's own port on the local machine or
  // the address an open connection was dialled to.
  bool is_duplicate_or_self_connection(const types::PeerInfo& target_node) const;

  // The close callback of every connection: records a requested ban (never
  // of a local host), drops the registry entry if it is this connection, and
  // on the first close cancels its tasks and awaits the node's hook.
  boost::asio::awaitable<void> connection_closed(WSRuvoConnection2& connection, std::int64_t ban_time,
                                                 bool closed_connection = false);

  // Fails with util::ProtocolError(INTERNAL_PROTOCOL_ERROR, {type}) at the
  // first message that expects a reply (logged; our own mistake closes no
  // connection); a type number without member: ruvo::ValueError.
  boost::asio::awaitable<void> validate_broadcast_message_type(const std::vector<protocols::Message>& messages,
                                                               protocols::NodeType node_type);

  // Queues every message on every registered connection of `node_type`, after
  // validate_broadcast_message_type. `exclude` names a peer node id; a text
  // id never equals it, so pool connections are never excluded.
  boost::asio::awaitable<void> send_to_all(const std::vector<protocols::Message>& messages,
                                           protocols::NodeType node_type,
                                           std::optional<qvrx_rs::bytes32> exclude = std::nullopt);

  // The reply of the connection registered under `node_id` (call_api's
  // outcome), or nothing when no such connection is registered.
  template <auto Method, class Reply, util::Streamable Record>
  boost::asio::awaitable<std::optional<PeerConnection::ApiReply<Reply>>> call_api_of_specific(
      const Record& message_data, std::string node_id) {
    auto connection = all_connections_.find(node_id);
    if (!connection) co_return std::nullopt;
    co_return co_await connection->template call_api<Method, Reply>(message_data);
  }

  // Every registered connection, in registration order.
  std::vector<std::shared_ptr<WSRuvoConnection2>> get_connections() const;

  // Closes every registered connection without a ban; failures are logged.
  boost::asio::awaitable<void> close_all_connections();

  // Starts closing everything and returns at once.
  void close_all();

  // Waits until close_all has been called and the connections have closed,
  // at most timings.close_wait_limit after close_all (then a warning).
  boost::asio::awaitable<void> await_closed();

  // This machine's public address with our port, asked of the address-echo
  // services; none without a port (no request is made) or when no service
  // gives an address.
  boost::asio::awaitable<std::optional<types::PeerInfo>> get_peer_info();

  // ruvo::ValueError "Port not set" without a port.
  qvrx_rs::uint16 get_port() const;

  void set_capabilities(protocols::CapabilityPairs capabilities);

  // ---- State, for the node and tests -----------------------------------------
  const Logger& log() const noexcept { return log_; }
  boost::asio::ssl::context& ssl_client_context() const noexcept { return *ssl_client_context_; }
  const std::string& node_id() const noexcept { return node_id_; }
  const std::string& username() const noexcept { return username_; }
  // Host (canonical text) -> ban expiry, wall-clock seconds.
  const std::unordered_map<std::string, double>& banned_peers() const noexcept { return banned_peers_.entries(); }
  bool gc_task_running() const noexcept { return static_cast<bool>(gc_task_); }
  bool shut_down() const noexcept { return shut_down_event_.is_set(); }
  const HarvesterServerTimings& timings() const noexcept { return timings_; }
  // The address a registered connection was dialled to.
  std::optional<types::PeerInfo> dialled_address(const WSRuvoConnection2& connection) const;

 private:
  explicit HarvesterServer(HarvesterServerArgs args);

  boost::asio::awaitable<void> garbage_collect_connections_task();
  boost::asio::awaitable<bool> register_connection(std::shared_ptr<WSRuvoConnection2> connection,
                                                   std::optional<types::PeerInfo> dialled,
                                                   ConnectionCallback2 on_connect);
  boost::asio::awaitable<bool> attempt(const types::PeerInfo& target_node, const std::string& url,
                                       const std::string& target_text, ConnectionCallback2 on_connect,
                                       bool is_feeler, DialAttempt& state);

  boost::asio::any_io_executor executor_;
  std::optional<std::int64_t> port_;
  protocols::NodeType local_type_;
  protocols::CapabilityPairs local_capabilities_for_handshake_;
  std::int64_t ping_interval_;
  std::string network_id_;
  std::int64_t inbound_rate_limit_percent_;
  std::int64_t outbound_rate_limit_percent_;
  ApiProtocol* api_;
  OnDisconnect on_disconnect_;
  Logger log_;
  std::shared_ptr<boost::asio::ssl::context> ssl_client_context_;
  std::string node_id_;
  ClassForType class_for_type_;
  std::string username_;
  std::string token_;
  PeerRegistry<WSRuvoConnection2, std::string> all_connections_;
  AsyncEvent shut_down_event_;
  util::Task<void> gc_task_;
  std::shared_ptr<WebServer> webserver_;
  util::Task<void> connection_close_task_;
  BanTable banned_peers_;
  std::vector<std::string> address_echo_urls_;
  HarvesterServerTimings timings_;
  WallClock wall_clock_;
};

}  // namespace ruvo::server
