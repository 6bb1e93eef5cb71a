#pragma once
// WebServer: one listening HTTP or HTTPS endpoint with fixed routes, a bound
// on request bodies, keep-alive and shutdown time limits. It records the port
// actually bound when port 0 was asked for, tells its base URL and shuts down
// in the background on request.
//
// Lifetime: made by `create` and held by std::shared_ptr; `close` then
// `co_await await_closed()` ends it (the destructor does not wait). Route
// handlers belong to the caller and must outlive the server.
//
// Threads: everything runs on the executor given to `create`, one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "base/rate_limited_log.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/network.hpp"
#include "ruvo/server/connection_slots.hpp"
#include "ruvo/server/ws_transport.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ruvo::server {

class BeastWsTransport;
struct BeastWsOptions;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path with query
  std::string path;    // path without query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The connection's peer; nullopt when the socket no longer reports one.
  std::optional<PeerAddress> remote;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string reason;  // the status line's reason phrase; empty: the standard one
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&)>;

// One route: method and exact path.
struct Route {
  std::string method;
  std::string path;
  HttpHandler handler;
};

// What an upgrade route's handler may do with its request's connection:
// complete the WebSocket handshake on it and take it over. From then on the
// web server no longer counts or closes that connection (its new owner
// does), and the handler's response is not sent.
class WebSocketUpgrade {
 public:
  virtual ~WebSocketUpgrade() = default;
  // At most once; fails with boost::system::system_error (the connection is
  // then dropped).
  virtual boost::asio::awaitable<std::shared_ptr<BeastWsTransport>> accept(const BeastWsOptions& options) = 0;
  virtual bool accepted() const = 0;
  // The connection's slot among those in progress (see
  // WebServerOptions::connection_slots), for the handler to hold until the
  // connection's set-up has ended; nothing when the server counts none or it
  // was taken already. A slot the handler leaves is held until it returns.
  virtual std::optional<ConnectionSlots::Slot> take_slot() = 0;
};

using UpgradeHandler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&, WebSocketUpgrade&)>;

// A GET route at an exact path whose requests ask for a WebSocket (served
// over TLS only). A request to it that is no upgrade gets 426.
struct UpgradeRoute {
  std::string path;
  UpgradeHandler handler;
};

struct WebServerOptions {
  std::vector<Route> routes;
  std::vector<UpgradeRoute> upgrade_routes;
  std::size_t max_request_body_size = 1048576;
  std::shared_ptr<boost::asio::ssl::context> ssl_context;  // https when given; shared with the caller
  std::chrono::seconds keepalive_timeout{75};
  std::chrono::seconds shutdown_timeout{60};
  bool prefer_ipv6 = false;
  // When given, every accepted connection takes a slot here before anything
  // is read from it (TLS and the HTTP request included), and one that finds
  // none is closed at once; the session holds the slot until it ends, or an
  // upgrade handler takes it over. Shared with the caller.
  std::shared_ptr<ConnectionSlots> connection_slots;
  Logger logger;  // default: "ruvo.util.network"
  // Paces the line of a refused connection (a flood of them would fill the
  // log): seconds on a monotonic clock; default: the steady clock. The
  // scheduler calls the timer that writes what a flood left held back once
  // it has stopped; default: a steady timer on the server's executor.
  RateLimitedLog::Clock monotonic_clock;
  RateLimitedLog::Scheduler log_scheduler;
  // Paces the line of an upgrade route's handler that failed ("Error
  // handling request GET /ws: ..."), which a flood of bad upgrade requests
  // repeats; the caller's, who also stops it. None: each line is written.
  std::shared_ptr<RateLimitedLog> upgrade_failure_log;
  bool start = true;
};

class WebServer final : public std::enable_shared_from_this<WebServer> {
 public:
  // Makes the server and, unless options.start is false, starts it. A port
  // outside 0..65535: the uint16 range error, before anything listens; a
  // failure to listen: boost::system::system_error (nothing is returned).
  static boost::asio::awaitable<std::shared_ptr<WebServer>> create(boost::asio::any_io_executor executor,
                                                                  std::string hostname, std::int64_t port,
                                                                  WebServerOptions options = {});

  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  ~WebServer();

  // Listens on every address of `hostname`; after a start with port 0,
  // listen_port is the port of the first address of the preferred family.
  boost::asio::awaitable<void> start();

  void add_routes(std::vector<Route> routes);
  void add_upgrade_routes(std::vector<UpgradeRoute> routes);

  // scheme + "://" + hostname + ":" + port + "/" + the segments joined by "/".
  std::string url(const std::vector<std::string>& segments = {}) const;

  // Starts the shutdown in the background and writes what the paced line
  // holds back (its timer would keep the event loop busy); returns at once.
  void close();

  // Waits until the shutdown has finished; ruvo::RuntimeError "WebServer stop
  // not triggered" before close; the shutdown's own error is thrown here.
  boost::asio::awaitable<void> await_closed();

  const std::string& hostname() const noexcept { return hostname_; }
  qvrx_rs::uint16 listen_port() const noexcept { return listen_port_; }
  const std::string& scheme() const noexcept { return scheme_; }
  // The listening sockets' addresses.
  std::vector<util::ListeningAddress> listening_addresses() const;

  // The listening sockets and open connections (internal).
  struct Runner;

 private:
  WebServer(boost::asio::any_io_executor executor, std::string hostname, qvrx_rs::uint16 port,
            WebServerOptions options);
  boost::asio::awaitable<void> _close();

  boost::asio::any_io_executor executor_;
  std::string hostname_;
  qvrx_rs::uint16 listen_port_;
  std::string scheme_;
  WebServerOptions options_;
  std::shared_ptr<Runner> runner_;
  util::Task<void> close_task_;
};

}  // namespace ruvo::server
