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
#include "ruvo/server/peer_server_base.hpp"
#include "ruvo/server/pool_ws_connection.hpp"
#include "ruvo/server/rate_limits.hpp"
#include "ruvo/types/peer_info.hpp"
#include "ruvo/util/ordered_map.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ruvo::server {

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
struct HarvesterServerTimings : PeerServerTimings {
  // Opening the WebSocket (TCP, TLS and upgrade).
  std::chrono::milliseconds connect_timeout{30000};
};

struct HarvesterServerArgs : PeerServerArgs {
  HarvesterServerArgs() : PeerServerArgs(protocols::NodeType::HARVESTER, "ruvo.pool.harvester_server") {}

  OnDisconnect on_disconnect;  // the node's hook
  // The pool's CA certificate file (pool_ca_file_path() in the service).
  std::filesystem::path private_ca_crt_key;
  std::string username;
  std::string token;
  HarvesterServerTimings timings{};
  WallClock wall_clock = system_wall_clock;
};

class HarvesterServer final : public PeerServerBase {
 public:
  // The ban after a connection attempt that ended in an error.
  static constexpr std::int64_t invalid_protocol_ban_seconds = 10;

  // Logs "Service capabilities: ..." and makes the TLS context (the CA file
  // that cannot be loaded fails here: std::filesystem::filesystem_error or
  // boost::system::system_error).
  static std::shared_ptr<HarvesterServer> create(HarvesterServerArgs args);

  ~HarvesterServer() override;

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
  bool is_duplicate_or_self_connection(const types::PeerInfo& target_node) const override;

  // The close callback of every connection: records a requested ban (never
  // of a local host), drops the registry entry if it is this connection, and
  // on the first close cancels its tasks and awaits the node's hook.
  boost::asio::awaitable<void> connection_closed(WSRuvoConnection2& connection, std::int64_t ban_time,
                                                 bool closed_connection = false);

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

  // ---- State, for the node and tests -----------------------------------------
  boost::asio::ssl::context& ssl_client_context() const noexcept { return *ssl_client_context_; }
  const std::string& node_id() const noexcept { return node_id_; }
  const std::string& username() const noexcept { return username_; }
  // Host (canonical text) -> ban expiry, wall-clock seconds.
  const std::unordered_map<std::string, double>& banned_peers() const noexcept { return banned_peers_.entries(); }
  const HarvesterServerTimings& timings() const noexcept { return timings_; }
  // The address a registered connection was dialled to.
  std::optional<types::PeerInfo> dialled_address(const WSRuvoConnection2& connection) const;

 private:
  explicit HarvesterServer(HarvesterServerArgs args);

  std::vector<std::shared_ptr<PeerConnection>> registered_connections() const override;
  boost::asio::awaitable<void> collect_garbage_once() override;
  boost::asio::awaitable<bool> register_connection(std::shared_ptr<WSRuvoConnection2> connection,
                                                   std::optional<types::PeerInfo> dialled,
                                                   ConnectionCallback2 on_connect);
  boost::asio::awaitable<bool> attempt(const types::PeerInfo& target_node, const std::string& url,
                                       const std::string& target_text, ConnectionCallback2 on_connect,
                                       bool is_feeler, DialAttempt& state);

  OnDisconnect on_disconnect_;
  std::string node_id_;
  std::string username_;
  std::string token_;
  PeerRegistry<WSRuvoConnection2, std::string> all_connections_;
  HarvesterServerTimings timings_;
};

}  // namespace ruvo::server
