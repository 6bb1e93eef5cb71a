#include "ruvo/server/web_server.hpp"

#include <algorithm>
#include <cctype>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What the application and its runner hold: routes, limits, the listening
// sockets and the open connections.
struct WebServer::Runner {
  explicit Runner(asio::any_io_executor executor) : executor(executor), idle(executor) {
    idle.expires_at(asio::steady_timer::time_point::max());
  }

  struct Session {
    std::function<void()> force_close;
    bool busy = false;
  };

  asio::any_io_executor executor;
  std::vector<Route> routes;
  std::size_t max_request_body_size = 0;
  std::chrono::seconds keepalive_timeout{75};
  std::chrono::seconds shutdown_timeout{60};
  std::shared_ptr<asio::ssl::context> ssl_context;
  Logger log;
  std::list<tcp::acceptor> acceptors;
  std::map<std::uint64_t, Session> sessions;
  std::uint64_t next_session = 0;
  bool stopping = false;
  // Cancelled when the last session has ended during shutdown.
  asio::steady_timer idle;

  const Route* find(const std::string& method, const std::string& path, bool& path_known) const {
    path_known = false;
    for (const Route& route : routes) {
      if (route.path != path) continue;
      path_known = true;
      if (route.method == method) return &route;
    }
    return nullptr;
  }

  void session_ended(std::uint64_t id) {
    sessions.erase(id);
    if (stopping && sessions.empty()) idle.cancel();
  }
};

namespace {

HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : message) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    request.headers[name] = std::string(field.value());
  }
  request.body = message.body();
  return request;
}

http::response<http::string_body> to_message(const HttpResponse& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  message.set(http::field::server, "quorvex");
  message.set(http::field::content_type, response.content_type);
  message.body() = response.body;
  message.keep_alive(keep_alive);
  message.prepare_payload();
  return message;
}

HttpResponse text_response(int status, std::string text) { return HttpResponse{status, "text/plain; charset=utf-8", std::move(text)}; }

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<WebServer::Runner> runner, std::uint64_t id, Stream& stream) {
  beast::flat_buffer buffer;
  while (!runner->stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(runner->max_request_body_size);
    beast::get_lowest_layer(stream).expires_after(runner->keepalive_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read_bytes;
    if (read_error == http::error::body_limit) {
      auto message = to_message(text_response(413, "Request Entity Too Large"), parser.get().version(), false);
      co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
      break;
    }
    if (read_error) break;
    runner->sessions[id].busy = true;
    const http::request<http::string_body>& incoming = parser.get();
    const HttpRequest request = to_request(incoming);
    bool path_known = false;
    const Route* route = runner->find(request.method, request.path, path_known);
    HttpResponse response;
    if (route == nullptr) {
      response = path_known ? text_response(405, "Method Not Allowed") : text_response(404, "Not Found");
    } else {
      std::exception_ptr failure;
      try {
        response = co_await route->handler(request);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (util::is_cancellation(failure)) std::rethrow_exception(failure);
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          runner->log->error("Error handling request {} {}: {}", request.method, request.path, e.what());
        } catch (...) {
          runner->log->error("Error handling request {} {}", request.method, request.path);
        }
        response = text_response(500, "Internal Server Error");
      }
    }
    const bool keep_alive = incoming.keep_alive() && !runner->stopping;
    auto message = to_message(response, incoming.version(), keep_alive);
    beast::get_lowest_layer(stream).expires_after(runner->keepalive_timeout);
    auto [write_error, written] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
    (void)written;
    runner->sessions[id].busy = false;
    if (write_error || !keep_alive) break;
  }
}

asio::awaitable<void> run_session(std::shared_ptr<WebServer::Runner> runner, tcp::socket socket) {
  const std::uint64_t id = runner->next_session++;
  beast::tcp_stream tcp_stream(std::move(socket));
  if (runner->ssl_context) {
    asio::ssl::stream<beast::tcp_stream> stream(std::move(tcp_stream), *runner->ssl_context);
    runner->sessions[id].force_close = [&stream] { beast::get_lowest_layer(stream).socket().close(); };
    beast::get_lowest_layer(stream).expires_after(runner->keepalive_timeout);
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!handshake_error) {
      co_await serve(runner, id, stream);
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
      (void)co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    beast::get_lowest_layer(stream).close();
  } else {
    runner->sessions[id].force_close = [&tcp_stream] { tcp_stream.socket().close(); };
    co_await serve(runner, id, tcp_stream);
    boost::system::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcp_stream.close();
  }
  runner->session_ended(id);
}

asio::awaitable<void> accept_loop(std::shared_ptr<WebServer::Runner> runner, tcp::acceptor& acceptor) {
  while (!runner->stopping) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (runner->stopping || error == asio::error::operation_aborted) break;
      runner->log->warn("Error accepting a connection: {}", error.message());
      continue;
    }
    util::create_referenced_task(runner->executor, run_session(runner, std::move(socket)),
                                 std::string("web server session"), true);
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<WebServer>> WebServer::create(asio::any_io_executor executor, std::string hostname,
                                                              std::int64_t port, WebServerOptions options) {
  const qvrx_rs::uint16 listen_port(port);
  const bool start_now = options.start;
  std::vector<Route> routes = std::move(options.routes);
  std::shared_ptr<WebServer> server(new WebServer(executor, std::move(hostname), listen_port, std::move(options)));
  server->add_routes(std::move(routes));
  if (start_now) co_await server->start();
  co_return server;
}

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
  runner_->log = options_.logger ? options_.logger : ruvo::get_logger("ruvo.util.network");
}

WebServer::~WebServer() {
  // Nothing may outlive the server's sockets: stop listening and drop open
  // connections (an orderly end is close + await_closed).
  runner_->stopping = true;
  for (auto& acceptor : runner_->acceptors) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  for (auto& [id, session] : runner_->sessions)
    if (session.force_close) session.force_close();
}

void WebServer::add_routes(std::vector<Route> routes) {
  for (Route& route : routes) runner_->routes.push_back(std::move(route));
}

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
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    runner_->acceptors.push_back(std::move(acceptor));
  }
  for (auto& acceptor : runner_->acceptors)
    util::create_referenced_task(executor_, accept_loop(runner_, acceptor), std::string("web server accept"), true);
  if (listen_port_.value() == 0) {
    const auto addresses = listening_addresses();
    listen_port_ = util::select_port(options_.prefer_ipv6, addresses);
  }
}

std::vector<util::ListeningAddress> WebServer::listening_addresses() const {
  std::vector<util::ListeningAddress> out;
  for (const auto& acceptor : runner_->acceptors) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
    if (ec) continue;
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? asio::ip::address_v6(address.to_v6().to_bytes()).to_string() : address.to_string();
    out.push_back({host, endpoint.port()});
  }
  return out;
}

std::string WebServer::url(const std::vector<std::string>& segments) const {
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) joined += "/";
    joined += segments[i];
  }
  return scheme_ + "://" + hostname_ + ":" + qvrx_rs::to_string(listen_port_) + "/" + joined;
}

void WebServer::close() {
  close_task_ = util::create_referenced_task(executor_, _close(), std::string("web server close"));
}

asio::awaitable<void> WebServer::_close() {
  auto self = shared_from_this();
  auto runner = runner_;
  // Shut down: stop listening, end idle keep-alive connections, give busy
  // ones up to the shutdown time limit, then drop them.
  runner->stopping = true;
  for (auto& acceptor : runner->acceptors) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  for (auto& [id, session] : runner->sessions)
    if (!session.busy && session.force_close) session.force_close();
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
  auto task = close_task_;
  co_await task.wait();
}

}  // namespace ruvo::server
