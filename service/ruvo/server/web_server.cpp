/*
 * Accepts TCP connections and runs one coroutine for each, which reads HTTP requests, picks a
 * handler by method and path and writes its response, or lets an upgrade handler take the stream
 * away as a WebSocket. WebServer configures and controls, while Runner holds the state and is
 * shared with the accept loops and sessions, so it lives on while one of them still runs. A
 * session enters itself in the runner's map and leaves it through session_ended, which is how a
 * shutdown learns that the last one is gone. Routes go in before requests arrive; close comes
 * before await_closed.
 */
#include "ruvo/server/web_server.hpp"

#include <algorithm>
#include <cctype>
#include <list>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/paced_log_timer.hpp"
#include "ruvo/server/tls_stream.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What the application and its runner hold: routes, limits, the listening
// sockets and the open connections.
struct WebServer::Runner {
  // With its expiry at the far end of time the timer cannot fire by itself; _close sets the real
  // limit just before it waits.
  explicit Runner(asio::any_io_executor executor) : executor(executor), idle(executor) {
    idle.expires_at(asio::steady_timer::time_point::max());
  }

  // The entry of one open connection. force_close refers to a stream in the frame of run_session,
  // so the entry must not outlast that frame. busy is true from the moment a request has been read
  // in full until its response is written, and tells _close which connections have work to finish.
  struct Session {
    std::function<void()> force_close;
    bool busy = false;
  };

  asio::any_io_executor executor;
  std::vector<Route> routes;
  std::vector<UpgradeRoute> upgrade_routes;
  std::size_t max_request_body_size = 0;
  std::chrono::seconds keepalive_timeout{75};
  std::chrono::seconds shutdown_timeout{60};
  std::shared_ptr<asio::ssl::context> ssl_context;
  std::shared_ptr<ConnectionSlots> connection_slots;
  Logger log;
  // The refusals at the connection caps: one line per interval, with the
  // count of those in between.
  std::optional<RateLimitedLog> refusal_log;
  std::shared_ptr<RateLimitedLog> upgrade_failure_log;  // may be null
  // A list, because each accept_loop keeps a reference to its acceptor; a growing vector would
  // move the elements away from under it.
  std::list<tcp::acceptor> acceptors;
  std::map<std::uint64_t, Session> sessions;
  // Counts up and is not reused, so ending a session a second time cannot remove a later one.
  std::uint64_t next_session = 0;
  bool stopping = false;
  // Cancelled when the last session has ended during shutdown.
  asio::steady_timer idle;

  // Returns the first route that matches both method and path. On a null result path_known tells
  // the two failures apart: with only POST /echo registered, GET /echo leaves it true (405) and
  // GET /nothing leaves it false (404). The pointer leads into the vector, so routes must not be
  // added while a handler found here is running.
  const Route* find(const std::string& method, const std::string& path, bool& path_known) const {
    path_known = false;
    for (const Route& route : routes) {
      if (route.path != path) continue;
      path_known = true;
      if (route.method == method) return &route;
    }
    return nullptr;
  }

  const UpgradeRoute* find_upgrade(const std::string& path) const {
    for (const UpgradeRoute& route : upgrade_routes)
      if (route.path == path) return &route;
    return nullptr;
  }

  // Erasing an id that is already gone does nothing. During a shutdown the cancel wakes _close
  // before its time limit has run out.
  void session_ended(std::uint64_t id) {
    sessions.erase(id);
    if (stopping && sessions.empty()) idle.cancel();
  }
};

namespace {

// Copies what the handlers need out of the parsed message. A repeated header keeps only the value
// seen last, since names are map keys. A target without a query is taken whole as the path,
// because find then gives npos; "/status?x=1" gives "/status".
HttpRequest to_request(const http::request<http::string_body>& message, const tcp::socket& socket) {
  HttpRequest request;
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) request.remote = PeerAddress{remote.address().to_string(), remote.port()};
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Taken as unsigned char because tolower is undefined for negative values other than EOF,
    // which a plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    request.headers[name] = std::string(field.value());
  }
  request.body = message.body();
  return request;
}

// Builds the wire message. prepare_payload derives the length header from the body, so it has to
// come after the body is set; keep_alive writes the Connection header that suits the given HTTP
// version.
http::response<http::string_body> to_message(const HttpResponse& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  message.set(http::field::server, "quorvex");
  if (!response.reason.empty()) message.reason(response.reason);
  message.set(http::field::content_type, response.content_type);
  message.body() = response.body;
  message.keep_alive(keep_alive);
  message.prepare_payload();
  return message;
}

HttpResponse text_response(int status, std::string text) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(text), {}};
}

// The upgrade of one request on a TLS session: the stream moves into the
// WebSocket, and the session leaves the server's accounting.
class TlsUpgrade final : public WebSocketUpgrade {
 public:
  TlsUpgrade(std::shared_ptr<WebServer::Runner> runner, std::uint64_t id, TlsStream& stream,
             const http::request<http::string_body>& request, std::optional<ConnectionSlots::Slot>& slot)
      : runner_(std::move(runner)), id_(id), stream_(stream), request_(request), slot_(slot) {}

  asio::awaitable<std::shared_ptr<BeastWsTransport>> accept(const BeastWsOptions& options) override {
    if (accepted_) throw ruvo::RuntimeError("the connection was already taken over");
    // Set before anything can fail, so a handshake that throws counts as taken over too: serve
    // then leaves the moved-from stream alone, and ws drops the connection when it goes out of
    // scope.
    accepted_ = true;
    // The entry goes before the stream is moved, as its force_close refers to the object about to
    // be emptied. If a shutdown is waiting and this was the last session, it may now finish.
    runner_->sessions[id_].force_close = nullptr;
    runner_->session_ended(id_);
    WsStream ws(std::move(stream_));
    // The WebSocket handshake gets the keep-alive limit; the transport
    // clears it afterwards.
    beast::get_lowest_layer(ws).expires_after(runner_->keepalive_timeout);
    // The request is a reference into the parser held by serve, which stays suspended, and so
    // keeps it alive, until the upgrade handler has returned.
    co_await ws.async_accept(request_, asio::use_awaitable);
    co_return BeastWsTransport::create(std::move(ws), options);
  }
  bool accepted() const override { return accepted_; }
  std::optional<ConnectionSlots::Slot> take_slot() override {
    std::optional<ConnectionSlots::Slot> taken = std::move(slot_);
    // Moving out of an optional leaves it holding an emptied value, so it is reset by hand;
    // otherwise a second call would hand that out instead of nothing.
    slot_.reset();
    return taken;
  }

 private:
  std::shared_ptr<WebServer::Runner> runner_;
  std::uint64_t id_;
  TlsStream& stream_;
  const http::request<http::string_body>& request_;
  std::optional<ConnectionSlots::Slot>& slot_;
  bool accepted_ = false;
};

// A handler that threw: cancellation goes on up (the server is stopping); any
// other failure is logged (through `paced` when there is one) and answered
// 500.
HttpResponse failed_handler_response(WebServer::Runner& runner, const HttpRequest& request,
                                     const std::exception_ptr& failure, RateLimitedLog* paced = nullptr) {
  if (util::is_cancellation(failure)) std::rethrow_exception(failure);
  // Thrown again only to get at its text. The text goes to the log, while the client gets a fixed
  // body that tells nothing about the failure.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_paced(paced, runner.log, spdlog::level::err, "Error handling request {} {}: {}", request.method, request.path,
              e.what());
  } catch (...) {
    log_paced(paced, runner.log, spdlog::level::err, "Error handling request {} {}", request.method, request.path);
  }
  return text_response(500, "Internal Server Error");
}

// Serves one request of an upgrade route; true when the stream was taken
// over (nothing more may touch it).
asio::awaitable<bool> serve_upgrade(std::shared_ptr<WebServer::Runner> runner, std::uint64_t id, TlsStream& stream,
                                    const UpgradeRoute& route, const http::request<http::string_body>& incoming,
                                    const HttpRequest& request, HttpResponse& response,
                                    std::optional<ConnectionSlots::Slot>& slot) {
  TlsUpgrade upgrade(runner, id, stream, incoming, slot);
  std::exception_ptr failure;
  try {
    response = co_await route.handler(request, upgrade);
  } catch (...) {
    failure = std::current_exception();
  }
  // When the handler fails after it has accepted, this 500 is set but not sent, because the true
  // result makes serve return at once. A cancellation leaves this function as an exception and
  // gives no result.
  if (failure) response = failed_handler_response(*runner, request, failure, runner->upgrade_failure_log.get());
  co_return upgrade.accepted();
}

// Serves requests until the connection ends; true when an upgrade took the
// stream over.
template <class Stream>
asio::awaitable<bool> serve(std::shared_ptr<WebServer::Runner> runner, std::uint64_t id, Stream& stream,
                            std::optional<ConnectionSlots::Slot>& slot) {
  // Kept across requests: a client may send its next request early, and the bytes read past the
  // end of one message wait here for the next read.
  beast::flat_buffer buffer;
  while (!runner->stopping) {
    // A parser handles a single message, so each round needs a new one. It also owns the request
    // that incoming refers to further down.
    http::request_parser<http::string_body> parser;
    parser.body_limit(runner->max_request_body_size);
    beast::get_lowest_layer(stream).expires_after(runner->keepalive_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read_bytes;
    // The rest of the oversized body is still unread, so the start of another request could not be
    // found in the stream; the connection ends after this answer. With a limit of 64, a body of 64
    // bytes passes and one of 65 ends here.
    if (read_error == http::error::body_limit) {
      auto message = to_message(text_response(413, "Request Entity Too Large"), parser.get().version(), false);
      co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
      break;
    }
    // A client that has closed, an expired time limit and a malformed request all end the
    // connection without an answer.
    if (read_error) break;
    // Only now does a shutdown have to wait for this connection; while it was still reading, even
    // halfway through a request, it counted as idle.
    runner->sessions[id].busy = true;
    const http::request<http::string_body>& incoming = parser.get();
    const HttpRequest request = to_request(incoming, beast::get_lowest_layer(stream).socket());
    bool path_known = false;
    const Route* route = runner->find(request.method, request.path, path_known);
    const UpgradeRoute* upgrade_route = runner->find_upgrade(request.path);
    HttpResponse response;
    // A plain route with the same method and path wins over the upgrade route. With POST /ws as a
    // plain route and /ws as an upgrade route, a POST goes to the first and a GET to the second.
    if (upgrade_route != nullptr && route == nullptr) {
      // Chosen at compile time, since serve_upgrade takes a TlsStream and the call would not
      // compile for a plain one. Over plain HTTP the path is answered as if it did not exist.
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        if (request.method != "GET") {
          response = text_response(405, "Method Not Allowed");
        } else if (!beast::websocket::is_upgrade(incoming)) {
          response = text_response(426, "Upgrade Required");
        } else if (co_await serve_upgrade(runner, id, stream, *upgrade_route, incoming, request, response, slot)) {
          // Going on would write to a stream that has been moved away, and sessions[id] would
          // create the erased entry anew.
          co_return true;
        }
      } else {
        response = text_response(404, "Not Found");
      }
    } else if (route == nullptr) {
      response = path_known ? text_response(405, "Method Not Allowed") : text_response(404, "Not Found");
    } else {
      std::exception_ptr failure;
      try {
        response = co_await route->handler(request);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) response = failed_handler_response(*runner, request, failure);
    }
    // Worked out after the handler has run: a shutdown that began meanwhile makes this the last
    // response and tells the client so, instead of leaving it to send a request that nobody reads.
    const bool keep_alive = incoming.keep_alive() && !runner->stopping;
    auto message = to_message(response, incoming.version(), keep_alive);
    // The write gets a full limit of its own, so the time the handler took is not charged to it.
    beast::get_lowest_layer(stream).expires_after(runner->keepalive_timeout);
    auto [write_error, written] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
    (void)written;
    runner->sessions[id].busy = false;
    if (write_error || !keep_alive) break;
  }
  co_return false;
}

// Takes a session out of the server's accounting however it ends: a
// handler's cancellation unwinds the session, and an entry left behind would
// hold the shutdown for its whole time limit and then force-close a stream
// gone with the session's frame. Ending a session twice (an upgrade already
// took it out) is harmless.
class SessionEnd {
 public:
  SessionEnd(std::shared_ptr<WebServer::Runner> runner, std::uint64_t id) : runner_(std::move(runner)), id_(id) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() { runner_->session_ended(id_); }

 private:
  std::shared_ptr<WebServer::Runner> runner_;
  std::uint64_t id_;
};

// `slot`: the connection's place among those in progress, held until the
// session ends unless an upgrade handler takes it.
asio::awaitable<void> run_session(std::shared_ptr<WebServer::Runner> runner, tcp::socket socket,
                                  std::optional<ConnectionSlots::Slot> slot) {
  const std::uint64_t id = runner->next_session++;
  // Declared ahead of the stream and the map entry, so each way out of this coroutine, an
  // exception included, removes the entry.
  const SessionEnd session_end(runner, id);
  if (runner->ssl_context) {
    TlsStream stream(std::move(socket), *runner->ssl_context);
    // Captures the local stream by reference, which holds only while this frame exists and the
    // stream has not been moved into a WebSocket.
    runner->sessions[id].force_close = [&stream] { stream.close(); };
    stream.expires_after(runner->keepalive_timeout);
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!handshake_error) {
      // A stream taken over by an upgrade belongs to its new owner.
      if (co_await serve(runner, id, stream, slot)) co_return;
      // Bounds the closing exchange of TLS, so a peer that does not answer cannot hold the
      // session, and with it a shutdown, for the keep-alive time. It is skipped when the handshake
      // failed, as there is then no TLS session to end.
      stream.expires_after(std::chrono::seconds(5));
      (void)co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    stream.close();
  } else {
    beast::tcp_stream tcp_stream(std::move(socket));
    runner->sessions[id].force_close = [&tcp_stream] { tcp_stream.socket().close(); };
    (void)co_await serve(runner, id, tcp_stream, slot);
    boost::system::error_code ignored;
    // Ending the sending side first gives the peer an orderly end of stream after the last
    // response. An error is ignored because the peer may have gone already.
    tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcp_stream.close();
  }
}

// Runs once for each listening socket. Closing the acceptor completes the pending accept with
// operation_aborted, which ends the loop; other errors are logged and the loop goes on.
asio::awaitable<void> accept_loop(std::shared_ptr<WebServer::Runner> runner, tcp::acceptor& acceptor) {
  while (!runner->stopping) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (runner->stopping || error == asio::error::operation_aborted) break;
      runner->log->warn("Error accepting a connection: {}", error.message());
      // Out of descriptors or memory, accept fails again at once: a short
      // pause keeps the loop from spinning (and the log from filling) until
      // connections end.
      asio::steady_timer pause(runner->executor, std::chrono::milliseconds(100));
      auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)waited;
      continue;
    }
    std::optional<ConnectionSlots::Slot> slot;
    if (runner->connection_slots) {
      // Counted from here: a peer that stalls in TLS or in its request holds
      // a socket as surely as one that stalls after the upgrade.
      boost::system::error_code no_remote;
      const auto remote = socket.remote_endpoint(no_remote);
      // A peer that has already gone reports no address; it is then counted and logged under an
      // empty host.
      const std::string host = no_remote ? std::string() : util::canonical_host(remote.address().to_string());
      slot = runner->connection_slots->try_take(host);
      if (!slot) {
        // Written before the socket is closed, so by the time a peer sees its connection end, the
        // refusal has been passed to the log.
        runner->refusal_log->log(runner->log, spdlog::level::warn,
                                 "Too many connections in progress, refusing connection from {}", host);
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    // A reply larger than one segment would otherwise wait for the client's
    // delayed acknowledgement of the first (about 40 ms per request).
    boost::system::error_code no_delay_failed;
    socket.set_option(tcp::no_delay(true), no_delay_failed);
    // The slot moves into the session's own frame, so it is given back when that coroutine ends,
    // even by an exception. The loop does not wait for the session and accepts the next
    // connection.
    util::create_referenced_task(runner->executor, run_session(runner, std::move(socket), std::move(slot)),
                                 std::string("web server session"), true);
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<WebServer>> WebServer::create(asio::any_io_executor executor, std::string hostname,
                                                              std::int64_t port, WebServerOptions options) {
  // The conversion throws for a port such as 70000, before a server exists or an address has been
  // resolved.
  const qvrx_rs::uint16 listen_port(port);
  const bool start_now = options.start;
  // The routes are taken out before the options move into the constructor, so the runner holds the
  // only copy. The start flag is read early for the same reason.
  std::vector<Route> routes = std::move(options.routes);
  std::vector<UpgradeRoute> upgrade_routes = std::move(options.upgrade_routes);
  // The constructor is private, which rules out make_shared. The server must be owned by a
  // shared_ptr before start runs, since that calls shared_from_this.
  std::shared_ptr<WebServer> server(new WebServer(executor, std::move(hostname), listen_port, std::move(options)));
  server->add_routes(std::move(routes));
  server->add_upgrade_routes(std::move(upgrade_routes));
  if (start_now) co_await server->start();
  co_return server;
}

// scheme_ reads the options before options_ takes them over, which works because scheme_ is
// declared first in the class; with the two swapped, an HTTPS server could call itself http. From
// then on only options_ may be read.
WebServer::WebServer(asio::any_io_executor executor, std::string hostname, qvrx_rs::uint16 port,
                     WebServerOptions options)
    : executor_(executor),
      hostname_(std::move(hostname)),
      listen_port_(port),
      scheme_(options.ssl_context ? "https" : "http"),
      options_(std::move(options)),
      runner_(std::make_shared<Runner>(executor)) {
  runner_->max_request_body_size = options_.max_request_body_size;
  runner_->keepalive_timeout = options_.keepalive_timeout;
  runner_->shutdown_timeout = options_.shutdown_timeout;
  runner_->ssl_context = options_.ssl_context;
  runner_->connection_slots = options_.connection_slots;
  runner_->upgrade_failure_log = options_.upgrade_failure_log;
  runner_->log = options_.logger ? options_.logger : ruvo::get_logger("ruvo.util.network");
  runner_->refusal_log.emplace(RateLimitedLog::kDefaultIntervalSeconds, options_.monotonic_clock,
                               options_.log_scheduler ? options_.log_scheduler : steady_timer_scheduler(executor));
}

WebServer::~WebServer() {
  // Nothing may outlive the server's sockets: stop listening and drop open
  // connections (an orderly end is close + await_closed).
  runner_->stopping = true;
  runner_->refusal_log->stop();
  for (auto& acceptor : runner_->acceptors) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  for (auto& [id, session] : runner_->sessions)
    if (session.force_close) session.force_close();
}

void WebServer::add_upgrade_routes(std::vector<UpgradeRoute> routes) {
  for (UpgradeRoute& route : routes) runner_->upgrade_routes.push_back(std::move(route));
}

void WebServer::add_routes(std::vector<Route> routes) {
  for (Route& route : routes) runner_->routes.push_back(std::move(route));
}

// Resolves the host name and opens one acceptor for each address found. The socket calls have no
// error code argument and so throw; acceptors opened before a failure stay in the runner until the
// destructor or _close closes them.
asio::awaitable<void> WebServer::start() {
  auto self = shared_from_this();
  tcp::resolver resolver(executor_);
  const auto results = co_await resolver.async_resolve(hostname_, std::to_string(listen_port_.value()),
                                                       tcp::resolver::passive, asio::use_awaitable);
  for (const auto& result : results) {
    const tcp::endpoint endpoint = result.endpoint();
    tcp::acceptor acceptor(executor_);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Without this an IPv6 wildcard socket may claim the IPv4 port as well, and binding the IPv4
    // address of the same host would then fail as already in use.
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    runner_->acceptors.push_back(std::move(acceptor));
  }
  // The loops start only after all addresses are listening, so a failed bind leaves none of them
  // running.
  for (auto& acceptor : runner_->acceptors)
    util::create_referenced_task(executor_, accept_loop(runner_, acceptor), std::string("web server accept"), true);
  // The system has picked a port by now, and it can be read only from the bound sockets. A port
  // that was asked for by number is kept as it is.
  if (listen_port_.value() == 0) {
    const auto addresses = listening_addresses();
    listen_port_ = util::select_port(options_.prefer_ipv6, addresses);
  }
}

std::vector<util::ListeningAddress> WebServer::listening_addresses() const {
  // Sockets that are closed report no local endpoint and are left out, so the result is empty
  // before start and after a shutdown.
  std::vector<util::ListeningAddress> out;
  for (const auto& acceptor : runner_->acceptors) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
    if (ec) continue;
    const auto address = endpoint.address();
    // Rebuilding the IPv6 address from its bytes drops the scope, so fe80::1%eth0 is listed as
    // fe80::1.
    const std::string host =
        address.is_v6() ? asio::ip::address_v6(address.to_v6().to_bytes()).to_string() : address.to_string();
    out.push_back({host, endpoint.port()});
  }
  return out;
}

// The segments go in as given, without escaping. The slash after the port is there even with no
// segments.
std::string WebServer::url(const std::vector<std::string>& segments) const {
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) joined += "/";
    joined += segments[i];
  }
  return scheme_ + "://" + hostname_ + ":" + qvrx_rs::to_string(listen_port_) + "/" + joined;
}

void WebServer::close() {
  runner_->refusal_log->stop();
  // The task is kept so that await_closed can wait for it and receive its error.
  close_task_ = util::create_referenced_task(executor_, _close(), std::string("web server close"));
}

asio::awaitable<void> WebServer::_close() {
  // Keeps the server alive until the shutdown is over, even if the caller drops its last pointer
  // right after close.
  auto self = shared_from_this();
  auto runner = runner_;
  // Shut down: stop listening, end idle keep-alive connections, give busy
  // ones up to the shutdown time limit, then drop them.
  runner->stopping = true;
  for (auto& acceptor : runner->acceptors) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  // Connections still in the TLS handshake or waiting for a request end here. Busy ones are left
  // to write their response, after which serve sees stopping and ends them.
  for (auto& [id, session] : runner->sessions)
    if (!session.busy && session.force_close) session.force_close();
  // With no session left nobody would cancel the timer, and the wait would last the whole limit.
  // Otherwise it ends with the last session: if two busy ones finish after 1 and 3 seconds, it
  // takes 3, not 60.
  if (!runner->sessions.empty()) {
    runner->idle.expires_after(runner->shutdown_timeout);
    (void)co_await runner->idle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Clean up.
  for (auto& [id, session] : runner->sessions)
    if (session.force_close) session.force_close();
}

asio::awaitable<void> WebServer::await_closed() {
  if (!close_task_) throw ruvo::RuntimeError("WebServer stop not triggered");
  // The wait runs on a local copy, so it does not depend on the member once this coroutine is
  // suspended.
  auto task = close_task_;
  co_await task.wait();
}

}  // namespace ruvo::server
