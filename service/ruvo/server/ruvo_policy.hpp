#pragma once
// Connection-limited listening servers. Every server made by `create_server`
// holds at most a fixed number of connections at once: when its count of
// open connections reaches the limit it switches accepting off for its whole
// event loop (clients that keep connecting wait in the listen queue), and
// the first close below the limit switches it on again. Connections are
// never refused or closed because of the limit; only new accepts wait.
//
// The switch belongs to the event loop (an io_context), so it is shared by
// every server and listening socket of that loop: while it is off no accept
// is started on any of them (each listener polls it every 10 ms), and an
// accept already started completes and is counted as usual.
//
// `set_ruvo_policy` fixes the limit of servers made afterwards (the
// connection limit + 100; 250 before it is called) and installs the policy
// whose loops `async_run` uses. The service program itself only connects out
// and never makes such a server.
//
// Threads: a server, its leases and the loop's switch are used on the thread
// that runs the loop. The module limit may be read from any thread.
// Logs at debug level to "ruvo.server.ruvo_policy".
//
// On Windows the same design runs over Asio's completion-port acceptor,
// which issues AcceptEx itself; the abort codes of a dropped pending accept
// arrive there as connection_aborted / connection_reset and are retried.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/logger.hpp"

namespace ruvo::server {

// The limit given to servers made without one: 250, or the last
// set_ruvo_policy's connection limit + 100.
std::int64_t global_max_concurrent_connections();

// The switch of accepting on one event loop (true after construction).
bool connections_allowed(boost::asio::execution_context& loop);
void enable_connections(boost::asio::execution_context& loop);
void disable_connections(boost::asio::execution_context& loop);

// An event loop of the policy: an io_context with its connection switch.
class RuvoEventLoop {
 public:
  RuvoEventLoop() = default;
  RuvoEventLoop(const RuvoEventLoop&) = delete;
  RuvoEventLoop& operator=(const RuvoEventLoop&) = delete;

  boost::asio::io_context& context() noexcept { return context_; }
  void enable_connections() { server::enable_connections(context_); }
  void disable_connections() { server::disable_connections(context_); }
  bool allow_connections() { return connections_allowed(context_); }

 private:
  boost::asio::io_context context_;
};

class RuvoPolicy {
 public:
  // A new loop of this policy.
  std::unique_ptr<RuvoEventLoop> new_event_loop() const;
};

// Sets the module limit to `connection_limit` + 100 and installs a new
// RuvoPolicy process-wide. A limit whose sum with 100 overflows:
// ruvo::TypeError, nothing changed.
void set_ruvo_policy(std::int64_t connection_limit);

// The installed policy, or null before set_ruvo_policy.
std::shared_ptr<const RuvoPolicy> installed_ruvo_policy();

class PausableServer;

// Held by a served connection for as long as it is open; dropping it (on the
// loop's thread) is the connection's close, which the server counts.
class ConnectionLease {
 public:
  explicit ConnectionLease(std::weak_ptr<PausableServer> server) : server_(std::move(server)) {}
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

 private:
  std::weak_ptr<PausableServer> server_;
};

// An accepted connection as a server hands it to its protocol factory: the
// plain socket, or with TLS the stream whose server handshake is done.
struct AcceptedConnection {
  std::optional<boost::asio::ip::tcp::socket> socket;
  std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  std::shared_ptr<ConnectionLease> lease;
};

// Takes over each accepted connection; keeps its lease while it is open.
using ProtocolFactory = std::function<void(AcceptedConnection connection)>;

// Options of create_server.
struct ServerOptions {
  enum class Family { unspecified, ipv4, ipv6 };
  Family family = Family::unspecified;
  bool passive = true;  // bind to every local address when the host is empty
  int backlog = 100;
  std::shared_ptr<boost::asio::ssl::context> ssl;
  std::optional<bool> reuse_address;
  std::optional<bool> reuse_port;
  // Applies only with `ssl`; without it the server gets no handshake limit.
  std::chrono::milliseconds ssl_handshake_timeout{30000};
  bool start_serving = true;
};

class PausableServer : public std::enable_shared_from_this<PausableServer> {
 public:
  // Takes over `sockets` (listening). `max_concurrent_connections` defaults
  // to global_max_concurrent_connections() as it is now.
  PausableServer(boost::asio::any_io_executor loop, std::vector<boost::asio::ip::tcp::acceptor> sockets,
                 ProtocolFactory protocol_factory, std::shared_ptr<boost::asio::ssl::context> ssl_context,
                 int backlog, std::optional<std::chrono::milliseconds> ssl_handshake_timeout,
                 std::optional<std::int64_t> max_concurrent_connections = std::nullopt);
  PausableServer(const PausableServer&) = delete;
  PausableServer& operator=(const PausableServer&) = delete;
  ~PausableServer();

  // Starts one accept loop per listening socket (once).
  void start_serving();
  // Closes the listening sockets; open connections stay and are still
  // counted when they close, but accepting never resumes.
  void close();

  // The connection hooks: a new connection counted / a closed one uncounted.
  void attach();
  void detach();

  bool is_serving() const noexcept { return serving_; }
  bool closed() const noexcept { return sockets_.empty(); }
  bool paused() const noexcept { return paused_; }
  std::int64_t active_count() const noexcept { return active_count_; }
  std::int64_t max_concurrent_connections() const noexcept { return max_concurrent_connections_; }
  const std::optional<std::chrono::milliseconds>& ssl_handshake_timeout() const noexcept {
    return ssl_handshake_timeout_;
  }
  int backlog() const noexcept { return backlog_; }
  // The bound endpoints of the listening sockets (empty once closed).
  std::vector<boost::asio::ip::tcp::endpoint> local_endpoints() const;

 private:
  void ruvo_pause();
  void ruvo_resume();
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<PausableServer> self, std::size_t index);
  boost::asio::awaitable<void> hand_over(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor loop_;
  std::vector<boost::asio::ip::tcp::acceptor> sockets_;
  ProtocolFactory protocol_factory_;
  std::shared_ptr<boost::asio::ssl::context> ssl_context_;
  int backlog_;
  std::optional<std::chrono::milliseconds> ssl_handshake_timeout_;
  std::int64_t active_count_ = 0;
  bool paused_ = false;
  bool serving_ = false;
  std::int64_t max_concurrent_connections_;
  Logger log_;
};

// Resolves `host` (empty: every local address) and `port` (0: any free one),
// opens, binds and listens on each resulting address, and returns a
// PausableServer for them on the calling coroutine's loop, serving when
// `options.start_serving` (one loop turn later, so its accepts are under
// way). Resolution and socket errors propagate (boost::system::system_error);
// no server is made then.
boost::asio::awaitable<std::shared_ptr<PausableServer>> create_server(ProtocolFactory protocol_factory,
                                                                      std::string host, std::uint16_t port,
                                                                      ServerOptions options = {});

}  // namespace ruvo::server
