/*
 * Runs a real WebServer and real clients against each other over the loopback address, both on one
 * io_context and one thread. Each test hands a coroutine to run, which drives the loop until it
 * has finished. Inside it the test creates a server on a port picked by the system, sends requests
 * through request or raw sockets, and ends with close and await_closed so that no session is left
 * for the next test. Failures of the client side arrive as exceptions, which some tests expect.
 */
#include "ruvo/server/web_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/server/time_limit.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"
#include "support/tls_fixture.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

// Sends one HTTP/1.1 request and reads one response on an open stream, plain or TLS. A connection
// that ends before the response is complete throws, which is how a test notices that it was
// dropped.
template <class Stream>
asio::awaitable<Reply> exchange(Stream& stream, http::verb verb, std::string target, std::string body) {
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = std::move(body);
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return Reply{static_cast<int>(response.result_int()), response.body()};
}

// Opens a new connection for each call, so no test depends on keep-alive. The deadline is set once
// and not renewed, so connecting, the TLS handshake and the exchange share the 5 seconds.
asio::awaitable<Reply> request(std::uint16_t port, http::verb verb, std::string target, std::string body = {},
                               asio::ssl::context* tls = nullptr) {
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  tcp.expires_after(5s);
  co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  if (!tls) co_return co_await exchange(tcp, verb, std::move(target), std::move(body));
  // The deadline belongs to the tcp_stream and moves into the TLS stream with it.
  asio::ssl::stream<beast::tcp_stream> stream(std::move(tcp), *tls);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, verb, std::move(target), std::move(body));
}

class WebServerTest : public ::testing::Test {
 protected:
  // Drives the loop in slices of 50 ms until the coroutine has finished or 20 seconds have passed,
  // so a hang becomes a failed assertion. The parameter body has to stay alive throughout, because
  // a lambda coroutine reads its captures from the lambda object and not from its own frame.
  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < end) {
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // this.
      io_.restart();
      io_.run_for(50ms);
    }
    ASSERT_TRUE(done);
    // Brings an exception from the coroutine into the test body, where GoogleTest reports it as a
    // failure.
    if (failure) std::rethrow_exception(failure);
  }

  // The body limit is small so that a short string can exceed it, and the shutdown limit is short
  // so that a stuck session does not slow the tests much.
  WebServerOptions options() {
    WebServerOptions o;
    o.routes.push_back({"GET", "/status", [](const HttpRequest& r) -> asio::awaitable<HttpResponse> {
                          co_return HttpResponse{200, "text/plain", "ok " + r.target};
                        }});
    o.routes.push_back({"POST", "/echo", [](const HttpRequest& r) -> asio::awaitable<HttpResponse> {
                          co_return HttpResponse{200, "application/json", r.body};
                        }});
    o.max_request_body_size = 64;
    o.shutdown_timeout = 2s;
    return o;
  }

  asio::io_context io_;
};

TEST_F(WebServerTest, ServesRoutesOnTheBoundPort) {
  run([&]() -> asio::awaitable<void> {
    auto server = co_await WebServer::create(io_.get_executor(), "127.0.0.1", 0, options());
    // The server was asked for port 0, so another value proves that it read the port back from its
    // socket.
    EXPECT_NE(server->listen_port(), 0);
    EXPECT_EQ(server->scheme(), "http");
    const std::string base = "http://127.0.0.1:" + std::to_string(server->listen_port().value()) + "/";
    EXPECT_EQ(server->url({"a", "b"}), base + "a/b");
    EXPECT_EQ(server->url(), base);

    const std::uint16_t port = server->listen_port().value();
    Reply status = co_await request(port, http::verb::get, "/status?x=1");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, "ok /status?x=1");
    EXPECT_EQ((co_await request(port, http::verb::post, "/echo", "{\"a\":1}")).body, "{\"a\":1}");
    EXPECT_EQ((co_await request(port, http::verb::get, "/nothing")).status, 404);
    // The path exists for POST only, which sets this case apart from the unknown path above.
    EXPECT_EQ((co_await request(port, http::verb::get, "/echo")).status, 405);
    // One byte over the limit of 64 from options().
    EXPECT_EQ((co_await request(port, http::verb::post, "/echo", std::string(65, 'x'))).status, 413);

    server->close();
    co_await server->await_closed();
    // Connects to the old port after the shutdown; the error is the expected result, so it is
    // taken as a value and not thrown.
    beast::tcp_stream probe(io_.get_executor());
    auto [ec] = co_await probe.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);  // nothing listens any more
  });
}

TEST_F(WebServerTest, StartLaterAndCloseOrder) {
  run([&]() -> asio::awaitable<void> {
    WebServerOptions o = options();
    o.start = false;
    auto server = co_await WebServer::create(io_.get_executor(), "127.0.0.1", 0, std::move(o));
    // Nothing is bound yet, so the port still reads as the 0 that was asked for.
    EXPECT_EQ(server->listen_port(), 0);
    EXPECT_TRUE(server->listening_addresses().empty());
    bool refused = false;
    try {
      // Waiting without a prior close has to fail at once; there is no shutdown that could ever
      // complete the wait.
      co_await server->await_closed();
    } catch (const ruvo::RuntimeError& e) {
      refused = std::string(e.what()) == "WebServer stop not triggered";
    }
    EXPECT_TRUE(refused);
    co_await server->start();
    EXPECT_NE(server->listen_port(), 0);
    EXPECT_EQ((co_await request(server->listen_port().value(), http::verb::get, "/status")).status, 200);
    server->close();
    co_await server->await_closed();
  });
}

TEST_F(WebServerTest, HttpsWithAContext) {
  // Made outside the coroutine, so it outlives the server and client contexts taken from it.
  const quorvex::test::TlsFixture tls;
  run([&]() -> asio::awaitable<void> {
    WebServerOptions o = options();
    o.ssl_context = std::make_shared<asio::ssl::context>(tls.server_context());
    auto server = co_await WebServer::create(io_.get_executor(), "127.0.0.1", 0, std::move(o));
    EXPECT_EQ(server->scheme(), "https");
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // port open.
    EXPECT_EQ(server->url().rfind("https://127.0.0.1:", 0), 0u);
    auto client = tls.client_context();
    const std::string no_body;
    const Reply reply = co_await request(server->listen_port().value(), http::verb::get, "/status", no_body, &client);
    EXPECT_EQ(reply.body, "ok /status");
    server->close();
    co_await server->await_closed();
  });
}

TEST_F(WebServerTest, BadPortAndBusyAddress) {
  run([&]() -> asio::awaitable<void> {
    bool range_error = false;
    try {
      (void)co_await WebServer::create(io_.get_executor(), "127.0.0.1", 70000, options());
    } catch (const ruvo::ValueError& e) {
      range_error = std::string(e.what()) == "Value 70000 does not fit into uint16";
    }
    EXPECT_TRUE(range_error);

    auto first = co_await WebServer::create(io_.get_executor(), "127.0.0.1", 0, options());
    bool busy = false;
    // The first server still listens on this port, so the second create must throw from its start
    // and return no server. The reuse_address option does not change that for two listening
    // sockets on Linux.
    try {
      WebServerOptions o = options();
      (void)co_await WebServer::create(io_.get_executor(), "127.0.0.1", first->listen_port().value(), std::move(o));
    } catch (const boost::system::system_error&) {
      busy = true;
    }
    EXPECT_TRUE(busy);
    first->close();
    co_await first->await_closed();
  });
}

// A handler that ends with a cancellation (its peer gone, say) unwinds its
// session without an answer; the session must still leave the server's
// accounting, or the shutdown waits its whole time limit for it and then
// force-closes a stream that went with the session.
TEST_F(WebServerTest, ASessionUnwoundByItsHandlersCancellationDoesNotHoldTheShutdown) {
  run([&]() -> asio::awaitable<void> {
    WebServerOptions o = options();
    o.routes.push_back({"GET", "/aborted", [](const HttpRequest&) -> asio::awaitable<HttpResponse> {
                          // This error has to count as a cancellation. Treated as an ordinary
                          // failure it would be answered with 500, and the request below would
                          // return a reply instead of throwing.
                          throw boost::system::system_error(asio::error::operation_aborted);
                          // Never reached, but it makes the lambda a coroutine, so the exception
                          // comes out when the handler is awaited.
                          co_return HttpResponse{};
                        }});
    // Far beyond the wait below: a close that meets it waited for no session.
    o.shutdown_timeout = 30s;
    auto server = co_await WebServer::create(io_.get_executor(), "127.0.0.1", 0, std::move(o));
    bool dropped = false;
    try {
      (void)co_await request(server->listen_port().value(), http::verb::get, "/aborted");
    } catch (const boost::system::system_error&) {
      dropped = true;
    }
    EXPECT_TRUE(dropped);
    server->close();
    EXPECT_TRUE(co_await within_time_limit(server->await_closed(), 10s));
  });
}

// A flood of connections refused at the caps writes one line per interval;
// the next line says how many were refused since the one before.
TEST_F(WebServerTest, RefusalsAtTheConnectionCapsAreLoggedAtABoundedRate) {
  const std::string logger_name = "ruvo.test.web_server.refusals";
  quorvex::test::LogCapture capture(logger_name);
  // A clock moved by hand: it stands still during the burst, so all those refusals fall within one
  // interval however long the test really takes.
  double now = 100;
  // With both caps at 1, a single open connection uses up everything.
  auto slots = ConnectionSlots::create([] { return ConnectionSlots::Caps{1, 1}; });
  run([&]() -> asio::awaitable<void> {
    WebServerOptions o = options();
    o.connection_slots = slots;
    o.logger = ruvo::get_logger(logger_name);
    o.monotonic_clock = [&now] { return now; };
    auto server = co_await WebServer::create(io_.get_executor(), "127.0.0.1", 0, std::move(o));
    const asio::ip::tcp::endpoint address(asio::ip::make_address("127.0.0.1"), server->listen_port().value());
    // Sends nothing, and so holds the only slot.
    asio::ip::tcp::socket holder(io_.get_executor());
    co_await holder.async_connect(address, asio::use_awaitable);
    // A connect can succeed before the server has accepted the socket. Without this wait the first
    // client of the burst might get the slot in place of the holder.
    auto slot_taken = [&] { return slots->in_use() == 1; };
    EXPECT_TRUE(co_await quorvex::test::eventually(slot_taken, 5s));

    // Ends when the server has closed the connection (it logs first).
    auto refused_once = [&]() -> asio::awaitable<void> {
      beast::tcp_stream refused(io_.get_executor());
      refused.expires_after(5s);
      co_await refused.async_connect(address, asio::use_awaitable);
      char byte = 0;
      auto [error, read] = co_await refused.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      // The read has to end because the server closed the connection; a timeout would mean that it
      // was left open. The kind of error is not fixed, as a close may show up as an end of stream
      // or as a reset.
      EXPECT_TRUE(error && error != beast::error::timeout) << error.message();
      EXPECT_EQ(read, 0u);
    };
    constexpr int kBurst = 50;
    // One after the other, so each refusal has been logged before the next begins, and the count
    // is exact when the loop ends.
    for (int i = 0; i < kBurst; ++i) co_await refused_once();
    const std::string line = "Too many connections in progress, refusing connection from 127.0.0.1";
    EXPECT_EQ(capture.at(spdlog::level::warn), std::vector<std::string>{line});
    // One full interval later the next refusal may write again. Of the 50 before it the first was
    // written and 49 were held back, which is the number its line must carry.
    now += RateLimitedLog::kDefaultIntervalSeconds;
    co_await refused_once();
    EXPECT_EQ(capture.at(spdlog::level::warn),
              (std::vector<std::string>{line, line + " (" + std::to_string(kBurst - 1) + " more since the last such line)"}));
    // The refused connections neither took a slot nor freed the one in use.
    EXPECT_EQ(slots->in_use(), 1u);
    holder.close();
    server->close();
    co_await server->await_closed();
  });
}

}  // namespace
}  // namespace ruvo::server
