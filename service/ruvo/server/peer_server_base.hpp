#pragma once
// PeerServerBase: what the pool client (HarvesterServer) and the general peer
// server (RuvoServer) have in common. It holds the node's settings that every
// connection gets (node type, handshake capabilities, network, rate limits,
// API), the logger, the client TLS context, the table of banned hosts, the
// clean-up task's loop, the broadcast check, the public-address look-up and
// the shutdown. Each server keeps its own table of connections (the
// connection and key types differ) and shows it to the base through the
// hooks below.
//
// A flood of failing inbound peers would write the same lines once per
// connection: the server paces each kind of such line with one log of its
// own, shared by all its connections (see `paced_log`), on its monotonic
// clock; the lines of the connections it dials are written each time.
//
// Lifetime: a derived server is made by its `create` and held by
// std::shared_ptr; the base's tasks hold it weakly or for their own run.
// Shutdown is `close_all` then `co_await await_closed()`; the destructor does
// not wait.
//
// Threads: every operation runs on the executor of the settings, one thread;
// nothing is locked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/server/api_protocol.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/ban_table.hpp"
#include "ruvo/server/peer_connection.hpp"
#include "ruvo/types/peer_info.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ruvo::server {

class WebServer;
struct BeastWsOptions;

// Waits both servers know; shorter values serve tests.
struct PeerServerTimings {
  // Between two passes of the clean-up task (the first comes one interval
  // after start).
  std::chrono::milliseconds gc_interval{600000};
  // Heartbeat of every WebSocket.
  std::chrono::milliseconds heartbeat{60000};
  // The longest await_closed waits for the connections, and again for the
  // listener.
  std::chrono::milliseconds close_wait_limit{30000};
  // One address-echo request, look-up included, up to the whole body.
  std::chrono::milliseconds address_echo_timeout{15000};
  // Handed to every connection.
  ConnectionTimings connection{};
};

// The settings both servers take from their node; each server's own
// arguments add to them and choose the defaults of `local_type` and `name`.
struct PeerServerArgs {
  boost::asio::any_io_executor executor;
  std::optional<std::int64_t> port;  // none: the server only dials
  ApiProtocol* api = nullptr;        // not owned
  protocols::NodeType local_type;
  std::int64_t ping_interval = 120;  // kept, never read
  std::string network_id;
  std::int64_t inbound_rate_limit_percent = 100;
  std::int64_t outbound_rate_limit_percent = 30;
  protocols::CapabilityPairs capabilities;
  ClassForType class_for_type;
  std::string name;  // the logger's
  // The public address-echo services, asked in this order (https:// URLs;
  // http:// is accepted as well).
  std::vector<std::string> address_echo_urls = {"https://checkip.amazonaws.com/", "https://api.ipify.org/"};
  // Calls the timers that write what the paced lines held back once a flood
  // has stopped; none: a steady timer on `executor`.
  RateLimitedLog::Scheduler paced_log_scheduler;

 protected:
  PeerServerArgs(protocols::NodeType default_local_type, std::string default_name)
      : local_type(default_local_type), name(std::move(default_name)) {}
};

class PeerServerBase : public std::enable_shared_from_this<PeerServerBase> {
 public:
  PeerServerBase(const PeerServerBase&) = delete;
  PeerServerBase& operator=(const PeerServerBase&) = delete;
  virtual ~PeerServerBase();

  // True for our own port on a local host, or the address of an open
  // connection.
  virtual bool is_duplicate_or_self_connection(const types::PeerInfo& target_node) const = 0;

  // ---- Broadcasts ------------------------------------------------------------------
  // util::ProtocolError(INTERNAL_PROTOCOL_ERROR, {type}) at the first message
  // whose type expects a reply (logged; our own mistake closes no connection);
  // a type number without member: ruvo::ValueError.
  boost::asio::awaitable<void> validate_broadcast_message_type(const std::vector<protocols::Message>& messages,
                                                               protocols::NodeType node_type);

  // ---- Shutdown -----------------------------------------------------------------------
  // Closes every registered connection as the table stands (at once, each
  // without a ban) and waits for them all: a close that fails is logged (for
  // an inbound connection through a paced line) and the others go on. Only
  // the caller's cancellation ends it early.
  boost::asio::awaitable<void> close_all_connections();
  // Starts closing the connections and the listener, stops the clean-up and
  // returns at once. Once the connections have closed, the paced logs are
  // stopped: what they hold back (the failed closes' lines among it) is
  // written then, and their timers are cancelled.
  void close_all();
  // Waits until close_all has been called, then for the connections and the
  // listener (each at most timings.close_wait_limit, then a warning).
  boost::asio::awaitable<void> await_closed();

  // ---- Address and settings ---------------------------------------------------------------
  // This machine's public address with our port, asked of the address-echo
  // services; none without a port (no request is made) or when no service
  // gives an address.
  boost::asio::awaitable<std::optional<types::PeerInfo>> get_peer_info();
  // ruvo::ValueError "Port not set" without a port.
  qvrx_rs::uint16 get_port() const;
  void set_capabilities(protocols::CapabilityPairs capabilities);

  // ---- State -----------------------------------------------------------------------------
  const Logger& log() const noexcept { return log_; }
  bool gc_task_running() const noexcept { return static_cast<bool>(gc_task_); }
  bool shut_down() const noexcept { return shut_down_event_.is_set(); }

 protected:
  // Takes the shared fields out of `args` (the derived server's own fields
  // stay where they are) and logs "Service capabilities: ...". The paced
  // lines run on `monotonic_clock` (none: the steady clock).
  PeerServerBase(PeerServerArgs&& args, const PeerServerTimings& timings, WallClock wall_clock,
                 RateLimitedLog::Clock monotonic_clock = {});

  // Every registered connection, in table order (a copy).
  virtual std::vector<std::shared_ptr<PeerConnection>> registered_connections() const = 0;
  // One pass of the clean-up task; a failing pass is logged and the next one
  // comes as planned.
  virtual boost::asio::awaitable<void> collect_garbage_once() = 0;

  // Starts the clean-up task, one pass every `interval`, unless one runs.
  void start_gc_task(std::chrono::milliseconds interval, std::string name);

  // start_client's refusals before any traffic (a duplicate or self
  // connection, a banned host), logged; true when refused.
  bool refuses_dial(const types::PeerInfo& target_node) const;
  // The options of every peer WebSocket: the largest message and our heartbeat.
  BeastWsOptions peer_ws_options() const;
  // Fills what every connection of this server takes from the node: our node
  // type, the API, the logger, the rate limits, the handshake capabilities,
  // the class table, the connection timings and the paced line of closes for
  // the outgoing bound (one for all of this server's connections), and for
  // an inbound connection the paced lines of a failed close, a broken
  // WebSocket and another protocol version, beside the arguments.
  void fill_connection_settings(PeerConnection::SharedSettings& settings, std::shared_ptr<WsTransport> ws,
                                bool is_outbound, std::int64_t server_port,
                                std::optional<SessionCloser> session) const;
  // The last step of a successful dial: logs the connection (a feeler at
  // debug) and closes a feeler in the background.
  void finish_dial(std::shared_ptr<PeerConnection> connection, const std::string& target_text, bool is_feeler);

  // A new log for one kind of line, on this server's monotonic clock and
  // timers; the shutdown stops it once the connections have closed.
  std::shared_ptr<RateLimitedLog> paced_log();
  const RateLimitedLog::Scheduler& paced_log_scheduler() const noexcept { return paced_log_scheduler_; }
  // The paced lines of a ban that a flood of inbound peers repeats.
  PacedBanLines inbound_ban_lines() const noexcept {
    return {inbound_banning_log_.get(), inbound_localhost_ban_log_.get()};
  }

  // This server as its derived type, weakly (for the callbacks it hands out).
  template <class Server>
  std::weak_ptr<Server> weak_as() {
    return std::static_pointer_cast<Server>(shared_from_this());
  }

  // The close callback of this server's connections: hands the close to
  // `Server::connection_closed` while the server lives (a connection may
  // outlive it).
  template <class Server, class Connection>
  std::function<boost::asio::awaitable<void>(Connection&, std::int64_t, bool)> close_forwarder() {
    return [weak = weak_as<Server>()](Connection& connection, std::int64_t ban_time, bool closed_connection) {
      return forward_close(weak, connection, ban_time, closed_connection);
    };
  }

  boost::asio::any_io_executor executor_;
  std::optional<std::int64_t> port_;
  protocols::NodeType local_type_;
  protocols::CapabilityPairs local_capabilities_for_handshake_;
  std::int64_t ping_interval_;
  std::string network_id_;
  std::int64_t inbound_rate_limit_percent_;
  std::int64_t outbound_rate_limit_percent_;
  ApiProtocol* api_;
  Logger log_;
  ClassForType class_for_type_;
  std::shared_ptr<boost::asio::ssl::context> ssl_client_context_;  // set by the derived server
  std::shared_ptr<WebServer> webserver_;                           // while listening
  BanTable banned_peers_;

 private:
  // A coroutine of its own, so that nothing it uses lives in the callback.
  template <class Server, class Connection>
  static boost::asio::awaitable<void> forward_close(std::weak_ptr<Server> weak, Connection& connection,
                                                    std::int64_t ban_time, bool closed_connection) {
    if (auto owner = weak.lock()) co_await owner->connection_closed(connection, ban_time, closed_connection);
  }

  // Static, with its arguments in the frame: the task's first turn comes after
  // start_gc_task returns, when the server may already be gone.
  static boost::asio::awaitable<void> garbage_collect_connections_task(std::weak_ptr<PeerServerBase> weak,
                                                                       boost::asio::any_io_executor executor,
                                                                       std::chrono::milliseconds interval);
  // close_all's task: the connections' closes, then the paced logs' stop.
  boost::asio::awaitable<void> close_connections_then_stop_paced_logs();

  AsyncEvent shut_down_event_;
  util::Task<void> gc_task_;
  util::Task<void> connection_close_task_;
  std::vector<std::string> address_echo_urls_;
  PeerServerTimings shared_timings_;
  RateLimitedLog::Clock paced_log_clock_;
  RateLimitedLog::Scheduler paced_log_scheduler_;
  std::vector<std::shared_ptr<RateLimitedLog>> paced_logs_;  // every one paced_log made
  std::shared_ptr<RateLimitedLog> outgoing_bound_close_log_;
  std::shared_ptr<RateLimitedLog> inbound_close_failure_log_;
  std::shared_ptr<RateLimitedLog> inbound_websocket_error_log_;
  std::shared_ptr<RateLimitedLog> inbound_version_mismatch_log_;
  std::shared_ptr<RateLimitedLog> inbound_shutdown_close_log_;  // a close of close_all that failed
  std::shared_ptr<RateLimitedLog> inbound_banning_log_;
  std::shared_ptr<RateLimitedLog> inbound_localhost_ban_log_;
};

}  // namespace ruvo::server
