// The Beast WebSocket transport against a bare Beast server on loopback that
// the test drives by hand: the client's opening request, and closing while a
// send is stuck.

#include "ruvo/server/beast_ws_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/io_test_loop.hpp"
#include "support/tls_fixture.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using quorvex::test::eventually;
using quorvex::test::run_to_end;

const quorvex::test::TlsFixture& tls() {
  static const quorvex::test::TlsFixture fixture;
  return fixture;
}

// A WebSocket server for one client that keeps the client's opening request
// and hands the test its raw stream (nothing is read unless the test reads).
class BareServer {
 public:
  BareServer(asio::io_context& io, const std::string& address)
      : tls_(tls().server_context()), acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  asio::awaitable<void> accept() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    ws_.emplace(std::move(socket), tls_);
    co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await http::async_read(ws_->next_layer(), buffer, request_, asio::use_awaitable);
    co_await ws_->async_accept(request_, asio::use_awaitable);
  }

  const http::request<http::string_body>& request() const { return request_; }
  WsStream& ws() { return *ws_; }
  // What the client has sent that the server has not read yet.
  std::size_t unread_bytes() {
    boost::system::error_code ignored;
    return beast::get_lowest_layer(*ws_).socket().available(ignored);
  }
  void drop_socket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<WsStream> ws_;
  http::request<http::string_body> request_;
};

// Connects a client transport to `server` while the server accepts.
asio::awaitable<std::shared_ptr<BeastWsTransport>> connect(BareServer& server, asio::ssl::context& client_tls,
                                                          const std::string& host, BeastWsOptions options = {}) {
  auto executor = co_await asio::this_coro::executor;
  bool accepted = false;
  std::exception_ptr accept_failure;
  asio::co_spawn(executor, server.accept(), [&](std::exception_ptr failure) {
    accept_failure = failure;
    accepted = true;
  });
  auto transport = co_await open_client_websocket(client_tls, host, server.port(), "/ws", 5s, options);
  const auto accept_done = [&] { return accepted; };
  EXPECT_TRUE(co_await eventually(accept_done, 5000ms));
  if (accept_failure) std::rethrow_exception(accept_failure);
  co_return transport;
}

TEST(BeastWsTransportOpening, HostHeaderBracketsIpv6Literals) {
  struct Case {
    const char* host;
    const char* listen;
    const char* header_before_port;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "[::1]"},
      {"localhost", "127.0.0.1", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    BareServer server(io, c.listen);
    auto client_tls = tls().client_context();
    run_to_end(
        io,
        [&]() -> asio::awaitable<void> {
          auto transport = co_await connect(server, client_tls, c.host);
          EXPECT_EQ(std::string(server.request()[http::field::host]),
                    std::string(c.header_before_port) + ":" + std::to_string(server.port()));
          EXPECT_EQ(std::string(server.request().target()), "/ws");
          transport->close_socket();
        },
        20s);
  }
}

// Frames after split_binary_frames come split where the splitter says:
// binary frames only, never past the frame's end, and whole on 0.
TEST(BeastWsTransportReceiving, SplitsBinaryFramesWhereTheSplitterSays) {
  asio::io_context io;
  BareServer server(io, "127.0.0.1");
  auto client_tls = tls().client_context();
  run_to_end(
      io,
      [&]() -> asio::awaitable<void> {
        auto transport = co_await connect(server, client_tls, "127.0.0.1");
        // The first byte names how many bytes to split off.
        transport->split_binary_frames([](ruvo::ByteView frame) -> std::size_t { return frame.empty() ? 0 : frame[0]; });
        struct Case {
          const char* name;
          bool binary;
          ruvo::Bytes frame;
          ruvo::Bytes head;
          ruvo::Bytes data;
        };
        const Case cases[] = {
            {"binary split after 3 bytes", true, {3, 1, 2, 7, 8}, {3, 1, 2}, {7, 8}},
            {"binary kept whole on 0", true, {0, 1, 2}, {}, {0, 1, 2}},
            {"binary split no further than its end", true, {9, 1}, {9, 1}, {}},
            {"text never split", false, {3, 1, 2, 7}, {}, {3, 1, 2, 7}},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          server.ws().binary(c.binary);
          co_await server.ws().async_write(asio::buffer(c.frame), asio::use_awaitable);
          const WsItem item = co_await transport->receive();
          EXPECT_EQ(item.kind, c.binary ? WsItemKind::binary : WsItemKind::text);
          EXPECT_EQ(item.head, c.head);
          EXPECT_EQ(item.data, c.data);
          EXPECT_EQ(to_string(item), std::string("WsItem(kind=") + (c.binary ? "binary" : "text") +
                                         ", size=" + std::to_string(c.frame.size()) + ")");
        }
        transport->close_socket();
      },
      20s);
}

// The pool sends a frame over our size limit while a large send of ours is
// stuck (the pool reads nothing), and the connection then closes the
// transport as well: both closes must end, and the transport must go away
// with everything it holds once the link is dropped.
TEST(BeastWsTransportClosing, OverSizeFrameDuringAStuckSendClosesOnce) {
  asio::io_context io;
  BareServer server(io, "127.0.0.1");
  auto client_tls = tls().client_context();
  std::weak_ptr<BeastWsTransport> weak;
  run_to_end(
      io,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        BeastWsOptions options;
        options.max_message_size = 1000;
        options.heartbeat = 0ms;
        options.close_timeout = 10s;
        auto transport = co_await connect(server, client_tls, "127.0.0.1", options);
        weak = transport;

        // Far more than the socket buffers take: the send stays in flight.
        bool send_ended = false;
        auto big_send = [transport]() -> asio::awaitable<void> {
          co_await transport->send_binary(ruvo::Bytes(32 * 1024 * 1024, 7));
        };
        asio::co_spawn(executor, big_send(), [&](std::exception_ptr) { send_ended = true; });
        // Stuck: the pool's receive buffer has filled and grows no more.
        std::size_t seen = 0;
        const auto send_stuck = [&] {
          const std::size_t now = server.unread_bytes();
          const bool stuck = now > 0 && now == seen;
          seen = now;
          return stuck;
        };
        EXPECT_TRUE(co_await eventually(send_stuck, 10000ms, 50ms));

        const ruvo::Bytes too_big(2000, 1);
        co_await server.ws().async_write(asio::buffer(too_big), asio::use_awaitable);
        const WsItem item = co_await transport->receive();
        EXPECT_EQ(item.kind, WsItemKind::error);
        EXPECT_EQ(item.close_code, kCloseMessageTooBig);

        // The connection's own close, while the reader's is still waiting
        // for the stuck send.
        bool close_ended = false;
        auto second_close = [transport]() -> asio::awaitable<void> {
          co_await transport->close(kCloseMessageTooBig, "");
        };
        asio::co_spawn(executor, second_close(), [&](std::exception_ptr) { close_ended = true; });
        co_await asio::post(executor, asio::use_awaitable);
        EXPECT_FALSE(close_ended);

        server.drop_socket();
        const auto all_ended = [&] { return send_ended && close_ended; };
        EXPECT_TRUE(co_await eventually(all_ended, 10000ms));
        EXPECT_TRUE(transport->closed());
      },
      30s);
  // Run what is ready (the reader's end); then nothing may keep it alive.
  io.restart();
  for (int turn = 0; turn < 1000 && io.poll() > 0; ++turn) {
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace ruvo::server
