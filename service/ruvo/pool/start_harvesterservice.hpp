#pragma once
// The service object of the service program and the runner of its
// top-level work.
//
// `Service` owns one outbound-only pool client (server::HarvesterServer) and
// holds a node and its peer API: `run` takes the service's launch lock (the
// file "<service name>.lock" in the root folder, waiting at most 1 s), opens
// the node's scope, starts the pool client and a connect task that keeps a
// connection open to every configured peer (one pass at once, then one pass
// every 3 s), and waits for `stop_requested`. Nothing in the program sets it:
// the harvester runs until its process ends, or until the task running `run`
// is cancelled or fails; then the stop sequence closes the connections,
// leaves the node's scope and releases the lock. The service listens on no
// port and starts no RPC server.
//
// Threads: everything runs on the one event-loop thread given at
// construction; nothing is locked. The node and peer API are shared with the
// caller and must stay usable while the service runs. Shutdown is the end of
// `run` (awaited); the destructor does not wait for anything.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/server/api_protocol.hpp"
#include "ruvo/server/harvester_server.hpp"
#include "ruvo/types/peer_info.hpp"
#include "ruvo/util/ip_address.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace ruvo::server {
class SignalHandlers;
}

namespace ruvo::pool {

inline constexpr std::int64_t PING_INTERVAL = 120;
inline constexpr const char* SELF_HOSTNAME = "localhost";
inline constexpr std::int64_t INBOUND_RATE_LIMIT_PERCENT = 100;
inline constexpr std::int64_t OUTBOUND_RATE_LIMIT_PERCENT = 30;

// The module's logger name (used by async_run).
inline constexpr const char* kStartServiceLoggerName = "ruvo.pool.start_harvesterservice";

// Reserved failure kind of the service; nothing raises it.
class ServiceException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The node as the service drives it. The harvester's adapter lives with the
// entry; tests give their own.
class ServiceNode {
 public:
  virtual ~ServiceNode() = default;
  // Runs `body` inside the node's lifetime scope; leaving the scope (also by
  // an error or cancellation of `body`) shuts the node down, then `body`'s
  // error goes on.
  virtual boost::asio::awaitable<void> manage(std::function<boost::asio::awaitable<void>()> body) = 0;
  // Clears the node's shut-down flag (right after its scope is entered).
  virtual void clear_shut_down() = 0;
  // Hands the pool client to the node; false when the node takes none.
  virtual bool set_server(const std::shared_ptr<server::HarvesterServer>& server) = 0;
  // The node's hook for closed connections (may be empty).
  virtual server::OnDisconnect on_disconnect() = 0;
};

// Looks a host up (util::resolve by default; tests inject their own).
using HostResolver = std::function<boost::asio::awaitable<util::IPAddress>(std::string host)>;

struct ServiceArgs {
  boost::asio::any_io_executor executor;  // the event loop
  std::filesystem::path root_path;
  std::shared_ptr<ServiceNode> node;
  std::shared_ptr<server::ApiProtocol> peer_api;
  protocols::NodeType node_type = protocols::NodeType::HARVESTER;
  std::optional<std::int64_t> advertised_port;
  std::string service_name;
  std::string network_id;
  std::string username;
  std::string token;  // handed to the pool client only; never logged
  server::ClassForType class_for_type;
  // The peers to keep connected, each once, in this order.
  std::vector<types::UnresolvedPeerInfo> connect_peers;
  // Replaces the node type's default capabilities whole.
  std::optional<protocols::CapabilityPairs> override_capabilities;
  // The pool's CA file; by default "ca.crt" in the working folder as it is
  // when the service is constructed.
  std::optional<std::filesystem::path> pool_ca_file;
  // Waits; shorter values serve tests.
  std::chrono::milliseconds reconnect_retry{3000};
  std::chrono::milliseconds lock_timeout{1000};
  server::HarvesterServerTimings server_timings{};
  HostResolver resolver;
};

class Service {
 public:
  // Builds the pool client (its TLS context reads the CA file now: a missing
  // or unreadable file throws here, before any lock or task) and hands it to
  // the node; a node that takes none gets the warning
  // "No set_server method for <service name>".
  explicit Service(ServiceArgs args);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Holds the launch lock and runs the service until stop_requested is set,
  // then stops it. A lock held elsewhere for longer than the lock time-out:
  // logs "<service name>: already running" at error level and throws
  // ruvo::ValueError with that text (the lock error nested inside it).
  boost::asio::awaitable<void> run();

  // The service's scope around `block`: with `start`, enters the node's
  // scope, starts the pool client and the connect task, then runs `block`;
  // without, only runs `block`. Leaving (however `block` ended) cancels the
  // connect task, closes every connection and waits for the pool client to
  // have closed, then leaves the node's scope; `block`'s error goes on.
  boost::asio::awaitable<void> manage(std::function<boost::asio::awaitable<void>()> block, bool start = true);

  // Sets the process title to the service name; installs no signal handler.
  boost::asio::awaitable<void> setup_process_global_state(server::SignalHandlers& signal_handlers);

  // Adds a peer; the next pass of the connect task picks it up.
  void add_peer(types::UnresolvedPeerInfo peer);

  // Ends `run`'s wait (nothing in the program calls it; tests do).
  void request_stop();

  // ---- State, for tests ------------------------------------------------------
  const std::shared_ptr<server::HarvesterServer>& server() const noexcept { return server_; }
  const std::filesystem::path& root_path() const noexcept { return root_path_; }
  const std::string& service_name() const noexcept { return service_name_; }
  const std::string& self_hostname() const noexcept { return self_hostname_; }
  const std::optional<std::int64_t>& advertised_port() const noexcept { return advertised_port_; }
  const std::vector<types::UnresolvedPeerInfo>& connect_peers() const noexcept { return connect_peers_; }
  const util::Task<void>& connect_peers_task() const noexcept { return connect_peers_task_; }
  bool stop_requested() const noexcept;
  std::chrono::milliseconds reconnect_retry() const noexcept { return reconnect_retry_; }
  const std::filesystem::path& pool_ca_file() const noexcept { return pool_ca_file_; }

 private:
  class StopEvent;

  boost::asio::awaitable<void> run_in_node_scope(std::function<boost::asio::awaitable<void>()>& block);
  boost::asio::awaitable<void> stop_pool_client();
  // Runs `work`, then the stop sequence of the pool client whatever the
  // outcome, then passes the work's failure on.
  boost::asio::awaitable<void> run_then_stop_pool_client(
      const std::function<boost::asio::awaitable<void>()>& work);
  boost::asio::awaitable<void> connect_peers_task_handler();
  boost::asio::awaitable<void> connect_pass(
      std::unordered_map<types::UnresolvedPeerInfo, types::PeerInfo>& resolved_peers);
  // The host's address, or none after a failed look-up (logged as a warning
  // that starts with `failure_text`).
  boost::asio::awaitable<std::optional<types::PeerInfo>> resolve_peer(const types::UnresolvedPeerInfo& unresolved,
                                                                       std::string_view failure_text);
  boost::asio::awaitable<void> connect_one(
      const types::UnresolvedPeerInfo& unresolved,
      std::unordered_map<types::UnresolvedPeerInfo, types::PeerInfo>& resolved_peers);
  bool already_connected(const types::PeerInfo& target) const;

  boost::asio::any_io_executor executor_;
  std::filesystem::path root_path_;
  std::string self_hostname_;
  protocols::NodeType node_type_;
  std::string service_name_;
  std::string network_id_;
  std::chrono::milliseconds reconnect_retry_;
  std::chrono::milliseconds lock_timeout_;
  Logger log_;
  std::filesystem::path pool_ca_file_;
  std::shared_ptr<server::HarvesterServer> server_;
  std::shared_ptr<server::ApiProtocol> api_;
  std::shared_ptr<ServiceNode> node_;
  std::optional<std::int64_t> advertised_port_;
  std::vector<types::UnresolvedPeerInfo> connect_peers_;
  util::Task<void> connect_peers_task_;
  std::unique_ptr<StopEvent> stop_requested_;
  HostResolver resolver_;
};

// Runs `main` to its end on a new event loop and returns its result. With a
// `connection_limit`, the connection-limited policy is installed first
// (server::set_ruvo_policy). An error that escapes `main` is logged once on
// kStartServiceLoggerName at error level as "fatal uncaught exception: <kind>:
// <text>" with its trace, then thrown on (cancellation and exit requests pass
// unlogged). Tasks still pending when `main` ends are dropped with the loop.
int async_run(std::function<boost::asio::awaitable<int>()> main,
              std::optional<std::int64_t> connection_limit = std::nullopt);

}  // namespace ruvo::pool
