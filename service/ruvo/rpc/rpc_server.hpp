#pragma once
// RpcServer: makes a service's node reachable to local clients.
//
// - An HTTPS server (mutual TLS with the private CA: every client must
//   present a certificate the CA signed) with one POST route per endpoint:
//   the API's routes in their order, then the eleven built-in ones; a
//   built-in path that the API lists too runs the built-in handler at the
//   API's place.
// - A link to the local daemon (connect_to_daemon): a WebSocket over the
//   same identity that registers the service by name, answers the daemon's
//   requests one at a time with the same endpoints, and carries the node's
//   state changes to the daemon. It reconnects every reconnect_pause until
//   the server is closed.
//
// Link states: not_started -> connecting -> session -> pausing -> connecting
// ... and ended once close() was called (or the task was cancelled). Every
// frame on the link goes through one writer task with one queue; the
// registration is queued before anything else can be. Replies wait for
// their own frame; state-change messages are queued without waiting, at
// most kNotificationQueueLimit of them (the oldest are dropped, with one
// warning per burst).
//
// Commands from the daemon are looked up among the built-in endpoints and
// then in the API's route table only ("/" + command). Link traffic and
// request bodies are never quoted in a log.
//
// Lifetime: made by `create` (or start_rpc_server) and held by
// std::shared_ptr; end it with close() then co_await await_closed(), which
// ends the link (an attempt under way included) within
// timings.close_wait_limit. The node's state-change callback is registered
// by start_rpc_server after the start succeeded, holds the server weakly,
// and is cleared by await_closed. The API object must outlive the server.
//
// Thread: everything runs on the executor given to `create`, one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/rpc/rpc_interfaces.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ruvo::server {
class WebServer;
}

namespace ruvo::rpc {

// The largest message the daemon link accepts (50 MiB).
inline constexpr std::size_t max_message_size = 52428800;
inline constexpr std::size_t kDefaultMaxRequestBodySize = 1048576;
inline constexpr std::size_t kNotificationQueueLimit = 1000;

// The eight level names of get_log_level, in their order.
extern const std::vector<std::string> kAvailableLogLevels;
// The name of a level number: the table's name, else "Level <n>".
std::string log_level_name_of(std::int64_t level);

// The ten-member entry of every connection `server` lists (of `node_type`
// when given), in the server's order.
Json default_get_connections(const RpcPeerServer& server, std::optional<protocols::NodeType> request_node_type);

// Waits of the server; shorter values serve tests.
struct RpcServerTimings {
  std::chrono::milliseconds connect_timeout{30000};  // one daemon connection attempt
  std::chrono::milliseconds reconnect_pause{2000};   // between two attempts
  std::chrono::milliseconds close_wait_limit{30000};  // await_closed's wait for the link
  std::chrono::milliseconds close_frame_limit{6000};  // our close frame, stuck behind a write
};

class RpcServer final : public std::enable_shared_from_this<RpcServer> {
 public:
  using StopCallback = std::function<void()>;
  enum class LinkState { not_started, connecting, session, pausing, ended };

  // Builds the TLS contexts from "daemon_ssl" -> "private_crt"/"private_key"
  // and "private_ssl_ca" -> "crt"/"key" of `net_config` (relative to
  // `root_path`); "daemon_heartbeat" (seconds) defaults to 300. A missing
  // key: ruvo::KeyError naming it; unreadable files: the TLS layer's error.
  static std::shared_ptr<RpcServer> create(boost::asio::any_io_executor executor, RpcApi& rpc_api,
                                           std::string service_name, StopCallback stop_cb,
                                           const std::filesystem::path& root_path, nlohmann::json net_config,
                                           nlohmann::json service_config, bool prefer_ipv6,
                                           RpcServerTimings timings = {});
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;
  ~RpcServer();

  // Listens (port 0: the system chooses). ruvo::RuntimeError "RpcServer
  // already started" the second time; a failure to listen propagates.
  boost::asio::awaitable<void> start(std::string self_hostname, std::int64_t rpc_port,
                                     std::size_t max_request_body_size = kDefaultMaxRequestBodySize);
  // Marks the server shut down and starts the web server's shutdown.
  void close();
  // Ends the daemon link and waits for the web server's shutdown; clears the
  // node's callback. ruvo::RuntimeError from the web server when close()
  // was not called on a started server.
  boost::asio::awaitable<void> await_closed();

  // ruvo::RuntimeError "RpcServer is not started" before start.
  qvrx_rs::uint16 listen_port() const;

  // The merged route table (asks the API anew).
  Routes _get_routes();

  // ---- State changes ----------------------------------------------------------
  // Returns at once; with the link open, the messages are made and queued by
  // a task of their own.
  void state_changed(const std::string& change, const std::optional<Json>& change_data = std::nullopt);
  boost::asio::awaitable<void> _state_changed(std::string change, std::optional<Json> change_data);

  // ---- Daemon link ------------------------------------------------------------
  // Starts the link task. ruvo::RuntimeError "Already connected to the
  // daemon" while a task is set (until await_closed cleared it).
  void connect_to_daemon(std::string self_hostname, std::uint16_t daemon_port);
  // The reply data of one request envelope, or nothing (an "ack" message).
  boost::asio::awaitable<std::optional<Json>> ws_api(const Json& message);

  // ---- Built-in endpoints -------------------------------------------------------
  boost::asio::awaitable<EndpointResult> get_network_info(const Json& request);
  boost::asio::awaitable<EndpointResult> get_connections(const Json& request);
  boost::asio::awaitable<EndpointResult> open_connection(const Json& request);
  boost::asio::awaitable<EndpointResult> close_connection(const Json& request);
  boost::asio::awaitable<EndpointResult> stop_node(const Json& request);
  boost::asio::awaitable<EndpointResult> get_routes(const Json& request);
  boost::asio::awaitable<EndpointResult> get_version(const Json& request);
  boost::asio::awaitable<EndpointResult> healthz(const Json& request);
  boost::asio::awaitable<EndpointResult> get_log_level(const Json& request);
  boost::asio::awaitable<EndpointResult> set_log_level(const Json& request);
  boost::asio::awaitable<EndpointResult> reset_log_level(const Json& request);

  // ---- State, for the service and tests ---------------------------------------
  const std::string& service_name() const noexcept { return service_name_; }
  int daemon_heartbeat() const noexcept { return daemon_heartbeat_; }
  bool prefer_ipv6() const noexcept { return prefer_ipv6_; }
  bool shut_down() const noexcept { return shut_down_; }
  LinkState link_state() const noexcept { return link_state_; }
  bool link_open() const noexcept;
  bool has_daemon_connection_task() const noexcept { return static_cast<bool>(daemon_connection_task_); }
  // Notifications dropped because the link's queue was full.
  std::size_t dropped_notifications() const noexcept { return dropped_notifications_; }

  // The open link (rpc_server.cpp).
  struct Link;

 private:
  using Builtin = boost::asio::awaitable<EndpointResult> (RpcServer::*)(const Json&);
  struct BuiltinRoute {
    const char* path;
    Builtin operation;
  };
  static const std::vector<BuiltinRoute>& builtin_routes();

  RpcServer(boost::asio::any_io_executor executor, RpcApi& rpc_api, std::string service_name, StopCallback stop_cb,
            std::shared_ptr<boost::asio::ssl::context> server_context,
            std::shared_ptr<boost::asio::ssl::context> client_context, nlohmann::json net_config,
            nlohmann::json service_config, int daemon_heartbeat, bool prefer_ipv6, RpcServerTimings timings);

  Endpoint bind_builtin(Builtin operation);
  boost::asio::awaitable<void> link_loop(std::string host, std::uint16_t port);
  boost::asio::awaitable<void> connection(std::shared_ptr<Link> link);
  boost::asio::awaitable<void> safe_handle(std::shared_ptr<Link> link, std::string payload);
  void queue_notification(const std::shared_ptr<Link>& link, std::string text);
  void unregister_callback();

  friend boost::asio::awaitable<std::shared_ptr<RpcServer>> start_rpc_server(
      RpcApi&, std::string, std::uint16_t, std::int64_t, StopCallback, std::filesystem::path, nlohmann::json,
      nlohmann::json, bool, std::optional<std::size_t>, RpcServerTimings);

  boost::asio::any_io_executor executor_;
  RpcApi& rpc_api_;
  StopCallback stop_cb_;
  std::string service_name_;
  std::shared_ptr<boost::asio::ssl::context> ssl_context_;
  std::shared_ptr<boost::asio::ssl::context> ssl_client_context_;
  nlohmann::json net_config_;
  nlohmann::json service_config_;
  std::shared_ptr<server::WebServer> webserver_;
  int daemon_heartbeat_ = 300;
  util::Task<void> daemon_connection_task_;
  bool shut_down_ = false;
  std::shared_ptr<Link> link_;  // set while a session is open
  bool prefer_ipv6_ = false;
  RpcServerTimings timings_;
  LinkState link_state_ = LinkState::not_started;
  bool callback_registered_ = false;
  std::size_t dropped_notifications_ = 0;
};

// Creates and starts the server, then registers its state_changed as the
// node's callback and (unless told not to) starts the daemon link. Any
// failure is logged ("Starting RPC server failed. Exception ...") and
// rethrown; the node's callback is left as it was.
boost::asio::awaitable<std::shared_ptr<RpcServer>> start_rpc_server(
    RpcApi& rpc_api, std::string self_hostname, std::uint16_t daemon_port, std::int64_t rpc_port,
    RpcServer::StopCallback stop_cb, std::filesystem::path root_path, nlohmann::json net_config,
    nlohmann::json service_config, bool connect_to_daemon = true,
    std::optional<std::size_t> max_request_body_size = std::nullopt, RpcServerTimings timings = {});

}  // namespace ruvo::rpc
