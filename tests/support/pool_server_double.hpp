#pragma once
// A stand-in for the pool server: a real TLS WebSocket server on 127.0.0.1
// (Beast over Asio, certificate from TlsFixture) that accepts one client at a
// time, speaks the pool's side of the login (HandshakeRequest in,
// HandshakeResponse out) as scripted, and then lets the test send and receive
// messages and frames on the link, or misbehave (silence, refusal, another
// network, a close instead of an answer, a frame of the wrong kind).
//
// Runs on the test's io_context, on the test's thread; every operation is a
// coroutine for that context. Header-only so that only the tests that use it
// link the service's connection libraries (ruvo_server).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/pool_shared_protocol.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/time_limit.hpp"
#include "support/tls_fixture.hpp"

namespace quorvex::test {

// How the pool answers a login.
enum class PoolLogin {
  accept,         // a HandshakeResponse with result true
  refuse,         // result false
  other_network,  // network_id "testnet", result true
  silent,         // never answers
  close,          // closes the WebSocket instead of answering
  wrong_type,     // a HandshakeResponse in a harvester_handshake message
};
struct PoolServerDoubleOptions {
  PoolLogin login = PoolLogin::accept;
  std::string network_id = "mainnet";
  ruvo::protocols::NodeType node_type = ruvo::protocols::NodeType::FARMER;
  std::string protocol_version = "0.0.36";
  std::string software_version = "pool-double 1.0";
  ruvo::protocols::CapabilityPairs capabilities =
      ruvo::protocols::default_capabilities(ruvo::protocols::NodeType::FARMER);
  std::uint16_t server_port = 8444;
  // A loopback address other than 127.0.0.1 (127.0.0.2) makes the client
  // see a peer that is not "localhost".
  std::string bind_address = "127.0.0.1";
  // The port to listen on; 0 takes any free one.
  std::uint16_t port = 0;
  // The request target a client must ask for ("/ws"); empty accepts any.
  // Another target is answered with HTTP 404 and the link is closed.
  std::string target;
};
class PoolServerDouble {
 public:
  using Login = PoolLogin;


  using Options = PoolServerDoubleOptions;


  PoolServerDouble(boost::asio::io_context& io, const TlsFixture& tls, Options options = Options())
      : io_(io),
        tls_(tls.server_context()),
        options_(std::move(options)),
        acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(options_.bind_address),
                                                     options_.port)) {}

  PoolServerDouble(const PoolServerDouble&) = delete;
  PoolServerDouble& operator=(const PoolServerDouble&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return acceptor_.local_endpoint().address().to_string(); }
  Options& options() { return options_; }

  // Accepts the next client (TLS and WebSocket handshakes) without any login.
  boost::asio::awaitable<void> accept() {
    auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
    ruvo::server::WsStream ws(std::move(socket), tls_);
    co_await ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
    if (options_.target.empty()) {
      co_await ws.async_accept(boost::asio::use_awaitable);
    } else {
      boost::beast::flat_buffer buffer;
      boost::beast::http::request<boost::beast::http::string_body> request;
      co_await boost::beast::http::async_read(ws.next_layer(), buffer, request, boost::asio::use_awaitable);
      if (request.target() != options_.target) {
        boost::beast::http::response<boost::beast::http::string_body> refusal{boost::beast::http::status::not_found,
                                                                               request.version()};
        refusal.body() = "no WebSocket here";
        refusal.prepare_payload();
        co_await boost::beast::http::async_write(ws.next_layer(), refusal, boost::asio::use_awaitable);
        throw std::runtime_error("a client asked for " + std::string(request.target()));
      }
      co_await ws.async_accept(request, boost::asio::use_awaitable);
    }
    ruvo::server::BeastWsOptions options;
    options.heartbeat = std::chrono::milliseconds(0);
    options.close_timeout = std::chrono::milliseconds(2000);
    peer_ = ruvo::server::BeastWsTransport::create(std::move(ws), options);
  }

  // Accepts the next client and answers its login as the options say.
  boost::asio::awaitable<void> serve_login() {
    co_await accept();
    auto first = co_await receive(std::chrono::seconds(10));
    if (!first) co_return;
    login_ = ruvo::util::from_bytes<ruvo::protocols::HandshakeRequest>(first->data);
    using ruvo::protocols::ProtocolMessageTypes;
    ruvo::protocols::HandshakeResponse response{
        options_.login == Login::other_network ? std::string("testnet") : options_.network_id,
        options_.protocol_version,
        options_.software_version,
        qvrx_rs::uint16(options_.server_port),
        qvrx_rs::uint8(ruvo::protocols::node_type_value(options_.node_type)),
        options_.capabilities,
        options_.login != Login::refuse};
    switch (options_.login) {
      case Login::silent:
        co_return;
      case Login::close:
        co_await close();
        co_return;
      case Login::wrong_type:
        co_await send(ruvo::protocols::make_msg(ProtocolMessageTypes::harvester_handshake, response));
        co_return;
      default:
        co_await send(ruvo::protocols::make_msg(ProtocolMessageTypes::handshake, response));
    }
  }

  // The login request of the last client, once read.
  const std::optional<ruvo::protocols::HandshakeRequest>& login_request() const { return login_; }

  // The server side of the accepted link.
  const std::shared_ptr<ruvo::server::BeastWsTransport>& link() const { return peer_; }

  boost::asio::awaitable<void> send(const ruvo::protocols::Message& message) {
    co_await peer_->send_binary(ruvo::util::to_bytes(message));
  }
  boost::asio::awaitable<void> send_frame(ruvo::Bytes payload) { co_await peer_->send_binary(std::move(payload)); }
  boost::asio::awaitable<void> send_text(std::string payload) { co_await peer_->send_text(std::move(payload)); }

  // The next item of the link within `timeout` (nullopt when none came).
  boost::asio::awaitable<std::optional<ruvo::server::WsItem>> receive_item(std::chrono::milliseconds timeout) {
    co_return co_await ruvo::server::within_time_limit(peer_->receive(), timeout);
  }

  // The next binary frame as a Message within `timeout`; nullopt when none
  // came or the link closed (the close is kept in last_close()).
  boost::asio::awaitable<std::optional<ruvo::protocols::Message>> receive(std::chrono::milliseconds timeout) {
    auto item = co_await receive_item(timeout);
    if (!item) co_return std::nullopt;
    if (item->kind != ruvo::server::WsItemKind::binary) {
      last_close_ = std::move(item);
      co_return std::nullopt;
    }
    co_return ruvo::util::from_bytes<ruvo::protocols::Message>(item->data);
  }

  // The first item that was no binary frame (the client's close, mostly).
  const std::optional<ruvo::server::WsItem>& last_close() const { return last_close_; }

  // Waits up to `timeout` for the client's close; skips messages meanwhile.
  boost::asio::awaitable<std::optional<ruvo::server::WsItem>> wait_for_close(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!last_close_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      (void)co_await receive(left);
    }
    co_return last_close_;
  }

  boost::asio::awaitable<void> close(std::uint16_t code = ruvo::server::kCloseNormal, std::string reason = {}) {
    co_await peer_->close(code, std::move(reason));
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::ssl::context tls_;
  Options options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ruvo::server::BeastWsTransport> peer_;
  std::optional<ruvo::protocols::HandshakeRequest> login_;
  std::optional<ruvo::server::WsItem> last_close_;
};

}  // namespace quorvex::test
