/*
 * Counts the open connections of each listening server and pauses accepting through a flag kept in
 * the event loop's execution context. create_server resolves, binds and listens, then builds a
 * PausableServer, whose start_serving spawns one accept_loop per socket. Each accepted socket goes
 * through hand_over, which counts it with attach, ties it to a ConnectionLease and passes it to
 * the protocol factory, after a handshake when TLS is used. Destroying the lease calls detach,
 * which may let the loops accept again. Counts and flag are plain variables, so these steps must
 * stay on the loop's thread.
 */
#include "ruvo/server/ruvo_policy.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/server/time_limit.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Atomic, so it is read without policy_mutex. A server copies it once in its constructor, so a
// later change leaves existing servers as they are.
std::atomic<std::int64_t> module_limit{250};
std::mutex policy_mutex;
std::shared_ptr<const RuvoPolicy> installed_policy;

// The loop's switch, one per execution context.
class ConnectionSwitch : public asio::execution_context::service {
 public:
  // Asio finds a service in its context through this static member, so there must be exactly one
  // definition of it, given below the class.
  static asio::execution_context::id id;
  explicit ConnectionSwitch(asio::execution_context& context) : asio::execution_context::service(context) {}
  bool allow_connections = true;

 private:
  // The base class requires this override; the service holds no handlers or handles that would
  // have to be released with the context.
  void shutdown() override {}
};
asio::execution_context::id ConnectionSwitch::id;

// use_service creates the switch on the first request, so a loop needs no set-up call and starts
// with accepting on.
ConnectionSwitch& switch_of(asio::execution_context& loop) { return asio::use_service<ConnectionSwitch>(loop); }

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

// How long a listener waits between looks at a switched-off loop, and after
// an accept error that is not the peer's abort (no busy loop on EMFILE).
constexpr auto kSwitchPoll = std::chrono::milliseconds(10);
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

// These errors concern one queued connection that went away before it was accepted, not the
// listening socket, so accept_loop retries without its error pause.
bool is_dropped_pending_accept(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset;
}

}  // namespace

std::int64_t global_max_concurrent_connections() { return module_limit.load(); }

bool connections_allowed(asio::execution_context& loop) { return switch_of(loop).allow_connections; }
void enable_connections(asio::execution_context& loop) { switch_of(loop).allow_connections = true; }
void disable_connections(asio::execution_context& loop) { switch_of(loop).allow_connections = false; }

std::unique_ptr<RuvoEventLoop> RuvoPolicy::new_event_loop() const { return std::make_unique<RuvoEventLoop>(); }

void set_ruvo_policy(std::int64_t connection_limit) {
  // Compared before adding, because signed overflow is undefined. A value of exactly max - 100
  // still passes and stores max; the throw comes before both writes.
  if (connection_limit > std::numeric_limits<std::int64_t>::max() - 100)
    throw ruvo::TypeError("connection limit " + std::to_string(connection_limit) + " cannot be added to 100");
  module_limit.store(connection_limit + 100);
  std::lock_guard<std::mutex> lock(policy_mutex);
  installed_policy = std::make_shared<const RuvoPolicy>();
}

// Returns a shared owner taken under the lock, so the caller's policy stays valid when another
// thread installs a new one.
std::shared_ptr<const RuvoPolicy> installed_ruvo_policy() {
  std::lock_guard<std::mutex> lock(policy_mutex);
  return installed_policy;
}

ConnectionLease::~ConnectionLease() {
  // The lease holds the server weakly: once the server is gone there is nothing left to count.
  // Otherwise lock() keeps it alive until detach returns.
  if (auto server = server_.lock()) server->detach();
}

// The sockets must already be listening; backlog is only stored for the getter. An empty list
// makes the server closed from the start.
PausableServer::PausableServer(asio::any_io_executor loop, std::vector<tcp::acceptor> sockets,
                               ProtocolFactory protocol_factory, std::shared_ptr<asio::ssl::context> ssl_context,
                               int backlog, std::optional<std::chrono::milliseconds> ssl_handshake_timeout,
                               std::optional<std::int64_t> max_concurrent_connections)
    : loop_(std::move(loop)),
      sockets_(std::move(sockets)),
      protocol_factory_(std::move(protocol_factory)),
      ssl_context_(std::move(ssl_context)),
      backlog_(backlog),
      ssl_handshake_timeout_(ssl_handshake_timeout),
      max_concurrent_connections_(max_concurrent_connections.value_or(global_max_concurrent_connections())),
      log_(get_logger("ruvo.server.ruvo_policy")) {}

PausableServer::~PausableServer() = default;

void PausableServer::start_serving() {
  if (serving_ || closed()) return;
  serving_ = true;
  // shared_from_this needs a server owned by a shared_ptr. Each loop then owns the server too, so
  // it lives on until close() ends the loops, even if the caller drops its pointer.
  for (std::size_t index = 0; index < sockets_.size(); ++index)
    asio::co_spawn(loop_, accept_loop(shared_from_this(), index), asio::detached);
}

void PausableServer::close() {
  for (auto& socket : sockets_) {
    boost::system::error_code ignored;
    // The error_code form does not throw, so one failing close cannot leave the remaining sockets
    // open.
    socket.close(ignored);
  }
  // Emptying the list is what makes closed() true; accept_loop and detach both rely on that to
  // stop accepting for good.
  sockets_.clear();
  serving_ = false;
}

std::vector<tcp::endpoint> PausableServer::local_endpoints() const {
  std::vector<tcp::endpoint> endpoints;
  for (const auto& socket : sockets_) {
    boost::system::error_code error;
    // Gives the port the system chose when the socket was bound to port 0. A socket that fails the
    // query is left out, so the result may be shorter than the list.
    auto endpoint = socket.local_endpoint(error);
    if (!error) endpoints.push_back(endpoint);
  }
  return endpoints;
}

void PausableServer::attach() {
  ++active_count_;
  log_->debug("New connection. Total connections: {}", active_count_);
  // The test is >= because accepts already under way still complete. With a limit of 2 and two
  // listening sockets, the second connection pauses the server and a pending accept on the other
  // socket can raise the count to 3; going from 3 to 2 then stays paused, and 2 to 1 resumes.
  if (!paused_ && active_count_ >= max_concurrent_connections_) ruvo_pause();
}

void PausableServer::detach() {
  --active_count_;
  log_->debug("Connection lost. Total connections: {}", active_count_);
  // A paused server resumes below its limit, also when the last connection
  // has gone (a limit of 1 would otherwise never accept again).
  if (!closed() && paused_ && active_count_ < max_concurrent_connections_) ruvo_resume();
}

void PausableServer::ruvo_pause() {
  // paused_ records that this server reached its own limit, while the switch stops every listener
  // of the loop. Another server may thus be waiting with its paused_ still false.
  paused_ = true;
  disable_connections(context_of(loop_));
  log_->debug("Maximum number of connections reached, paused accepting connections.");
}

void PausableServer::ruvo_resume() {
  paused_ = false;
  enable_connections(context_of(loop_));
  log_->debug("Resumed accepting connections.");
}

// The self parameter lives in the coroutine frame and keeps the server alive across each
// suspension, as the body uses its members throughout.
asio::awaitable<void> PausableServer::accept_loop(std::shared_ptr<PausableServer> self, std::size_t index) {
  auto& loop = context_of(loop_);
  asio::steady_timer pause(loop_);
  // The acceptor is taken out of the list only by close(), which clears it.
  while (!closed() && index < sockets_.size()) {
    // Looked at before an accept is started, never after one completes. Each wait ends in
    // continue, so closed() is tested again before sockets_ is indexed.
    if (!connections_allowed(loop)) {
      pause.expires_after(kSwitchPoll);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [error, socket] = co_await sockets_[index].async_accept(asio::as_tuple(asio::use_awaitable));
    // close() may have destroyed the acceptor during the wait, so closed() is tested first. A
    // connection accepted just before that is dropped here uncounted.
    if (closed() || error == asio::error::operation_aborted) co_return;
    if (is_dropped_pending_accept(error)) continue;
    if (error) {
      log_->error("Accept failed on a socket: {}", error.message());
      pause.expires_after(kAcceptErrorPause);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // As on the connecting side: replies must not wait for delayed acknowledgements.
    boost::system::error_code no_delay_failed;
    // A failure is ignored, since the connection still works without the option.
    socket.set_option(tcp::no_delay(true), no_delay_failed);
    co_await hand_over(std::move(socket));
  }
  (void)self;
}

asio::awaitable<void> PausableServer::hand_over(tcp::socket socket) {
  // Counted before the next accept starts, as a new transport would be.
  attach();
  // Pairs the attach above with one detach: whichever path below drops the lease also lowers the
  // count. From here no path calls detach itself.
  auto lease = std::make_shared<ConnectionLease>(weak_from_this());
  if (!ssl_context_) {
    AcceptedConnection connection;
    connection.socket.emplace(std::move(socket));
    connection.lease = std::move(lease);
    // An exception escaping here would end the accept loop of this socket. When the factory
    // throws, its by-value argument is destroyed, which closes the socket and releases the lease
    // unless the factory had moved them elsewhere.
    try {
      protocol_factory_(std::move(connection));
    } catch (const std::exception& error) {
      log_->error("Protocol factory failed: {}", error.what());
    }
    co_return;
  }
  auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *ssl_context_);
  // Everything is passed as a parameter instead of captured: parameters are moved into the
  // coroutine frame, while captures would die with this lambda object when hand_over returns.
  auto handshake = [](std::shared_ptr<PausableServer> self, std::shared_ptr<asio::ssl::stream<tcp::socket>> tls,
                      std::shared_ptr<ConnectionLease> held) -> asio::awaitable<void> {
    auto run = [](std::shared_ptr<asio::ssl::stream<tcp::socket>> tls) -> asio::awaitable<void> {
      co_await tls->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    };
    bool done = false;
    try {
      // The time limit must be set whenever there is an ssl_context_. create_server sees to that;
      // code calling the constructor directly has to pass both.
      done = co_await within_time_limit(run(tls), *self->ssl_handshake_timeout_);
    } catch (const std::exception& error) {
      self->log_->debug("TLS handshake failed: {}", error.what());
      // Leaving the coroutine drops the stream and the lease, so a failed handshake gives its
      // place back. Until then it counts towards the limit.
      co_return;
    }
    if (!done) {
      self->log_->debug("TLS handshake timed out");
      co_return;
    }
    AcceptedConnection connection;
    connection.tls = std::move(tls);
    connection.lease = std::move(held);
    try {
      self->protocol_factory_(std::move(connection));
    } catch (const std::exception& error) {
      self->log_->error("Protocol factory failed: {}", error.what());
    }
  };
  // Spawned rather than awaited, so a slow handshake does not hold up the next accept.
  asio::co_spawn(loop_, handshake(shared_from_this(), std::move(stream), std::move(lease)), asio::detached);
}

asio::awaitable<std::shared_ptr<PausableServer>> create_server(ProtocolFactory protocol_factory, std::string host,
                                                               std::uint16_t port, ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto flags = options.passive ? tcp::resolver::passive : tcp::resolver::flags();
  const std::string service = std::to_string(port);
  tcp::resolver::results_type results;
  switch (options.family) {
    case ServerOptions::Family::ipv4:
      results = co_await resolver.async_resolve(tcp::v4(), host, service, flags, asio::use_awaitable);
      break;
    case ServerOptions::Family::ipv6:
      results = co_await resolver.async_resolve(tcp::v6(), host, service, flags, asio::use_awaitable);
      break;
    case ServerOptions::Family::unspecified:
      results = co_await resolver.async_resolve(host, service, flags, asio::use_awaitable);
      break;
  }
  std::vector<tcp::acceptor> sockets;
  // Each call in this loop throws on error, and unwinding closes the acceptors opened so far, so
  // the caller gets either all addresses or none. With port 0 each address is bound separately and
  // may get a different port.
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol());
    // Options go between open and bind, because address reuse and v6_only affect the bind itself.
    acceptor.set_option(tcp::acceptor::reuse_address(options.reuse_address.value_or(true)));
#ifdef SO_REUSEPORT
    if (options.reuse_port.value_or(false))
      acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
#endif
    // Each family gets a socket of its own, as when both are listed.
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(endpoint);
    acceptor.listen(options.backlog);
    sockets.push_back(std::move(acceptor));
  }
  std::optional<std::chrono::milliseconds> handshake_timeout;
  // Stays empty without TLS, whatever the option holds.
  if (options.ssl) handshake_timeout = options.ssl_handshake_timeout;
  auto server = std::make_shared<PausableServer>(executor, std::move(sockets), std::move(protocol_factory),
                                                 options.ssl, options.backlog, handshake_timeout);
  if (options.start_serving) {
    server->start_serving();
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return server;
}

}  // namespace ruvo::server
