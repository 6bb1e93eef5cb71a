/*
 * Runs one WebSocket as a pair of flows on one executor. A detached reader coroutine turns each
 * incoming message into a WsItem and queues it for receive(), while sends write straight to the
 * stream. The two sides share the count of queued bytes, which pauses the reader, and the close
 * and socket flags, which tell it how to label its last item. Whatever ends the connection must
 * wake the reader's wait, because the reader holds a reference to the transport until it ends. The
 * client opener at the bottom runs resolve, connect, TLS and WebSocket handshake in that order
 * before it hands the stream over.
 */
#include "ruvo/server/beast_ws_transport.hpp"

#include <algorithm>
#include <array>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace ruvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// Beast sends its keep-alive ping halfway through the idle timeout, hence the doubling: a
// heartbeat of 60000 ms gives an idle limit of 120000 ms, a ping after 60 s of silence and a
// failure at 120 s. Beast's handshake_timeout also bounds the closing handshake, the only one
// still to come here, so close_timeout goes there.
websocket::stream_base::timeout timeout_option(const BeastWsOptions& options) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.close_timeout;
  if (options.heartbeat.count() > 0) {
    t.idle_timeout = 2 * options.heartbeat;
    t.keep_alive_pings = true;
  } else {
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  return t;
}

}  // namespace

BeastWsTransport::BeastWsTransport(WsStream stream, BeastWsOptions options)
    : ws_(std::move(stream)),
      options_(options),
      executor_(ws_.get_executor()),
      items_(executor_),
      room_(executor_),
      close_finished_(executor_) {
  // The WebSocket keeps its own time limits; the stream's expiry would cut a
  // quiet but healthy connection (and keep a timer armed on it).
  beast::get_lowest_layer(ws_).expires_never();
  // The reader enforces max_message_size itself (0: no limit of Beast's own).
  ws_.read_message_max(0);
  // Replaces the limits open_client_websocket set for its handshake, which had pings and the idle
  // limit off.
  ws_.set_option(timeout_option(options_));
  ws_.binary(true);
}

BeastWsTransport::~BeastWsTransport() = default;

// The reader starts here and not in the constructor because it needs a shared_ptr to the finished
// object. The lambda's `self` keeps the transport alive until read_loop returns, so dropping the
// last outside pointer does not stop the reading; a close or a failure does.
std::shared_ptr<BeastWsTransport> BeastWsTransport::create(WsStream stream, BeastWsOptions options) {
  std::shared_ptr<BeastWsTransport> transport(new BeastWsTransport(std::move(stream), options));
  asio::co_spawn(
      transport->executor_,
      [self = transport]() -> asio::awaitable<void> { co_await self->read_loop(); }, asio::detached);
  return transport;
}

// Delivers messages until the first failure, close or over-size message. Each of these queues one
// last item before the loop ends, so a receiver learns why the stream stopped.
asio::awaitable<void> BeastWsTransport::read_loop() {
  beast::flat_buffer buffer;
  const std::size_t limit = options_.max_message_size;
  for (;;) {
    buffer.clear();
    // Read piecewise so that a message over the limit is noticed after at
    // most limit + 1 bytes (Beast's own check would report the teardown's
    // error instead of the size).
    boost::system::error_code ec;
    for (;;) {
      // Asks for one byte more than the limit leaves room for: with a limit of 1000 and 600 bytes
      // held, at most 401. The break below keeps the request at 1 or more, which matters because
      // Beast takes 0 to mean a size of its own choice.
      auto [read_ec, size] =
          co_await ws_.async_read_some(buffer, limit + 1 - buffer.size(), asio::as_tuple(asio::use_awaitable));
      (void)size;
      ec = read_ec;
      if (ec || ws_.is_message_done() || buffer.size() > limit) break;
    }
    if (!ec && buffer.size() > limit) {
      // Queued before the close, which may wait long behind a send that is stuck; the receiver
      // gets the reason at once.
      items_.push(WsItem{WsItemKind::error, {}, kCloseMessageTooBig, "message too big"});
      (void)co_await close_once(kCloseMessageTooBig, {});
      break;
    }
    if (!ec) {
      WsItem item;
      item.kind = ws_.got_binary() ? WsItemKind::binary : WsItemKind::text;
      const auto data = buffer.cdata();
      const auto* begin = static_cast<const std::uint8_t*>(data.data());
      const auto* end = begin + data.size();
      // The frame leaves the read buffer in one copy, already split where
      // its receiver wants it (a header stripped later would move it all).
      const std::size_t head = item.kind == WsItemKind::binary && splitter_ != nullptr
                                   ? std::min(splitter_(ruvo::ByteView(begin, data.size())), data.size())
                                   : 0;
      // The split point is clamped to the frame: if the splitter answers 9 for a 2-byte frame,
      // head takes both bytes and data stays empty.
      item.head.assign(begin, begin + head);
      item.data.assign(begin + head, end);
      // Counts head and data together, the same sum receive() takes off again: a 5-byte frame
      // split at 3 adds 5 and later releases 3 + 2.
      queued_bytes_ += data.size();
      items_.push(std::move(item));
      // Back-pressure: the peer waits while nobody takes what it sent.
      while (queued_bytes_ > options_.max_queued_bytes && close_state_ == CloseState::open && !socket_closed_)
        co_await room_.wait();
      // Reached when there is room or when a close has begun. The wait must end on a close too, or
      // the reader would never see the stream end and would keep the transport alive.
      continue;
    }
    WsItem item;
    // Tested first so that the peer's code and reason are kept even while our own close is under
    // way; the kind then tells whose close came first.
    if (ec == websocket::error::closed) {
      item.kind = close_state_ != CloseState::open ? WsItemKind::closing : WsItemKind::close;
      item.close_code = static_cast<std::uint16_t>(ws_.reason().code);
      item.description = std::string(ws_.reason().reason.c_str());
    } else if (close_state_ != CloseState::open || socket_closed_) {
      // After our own close or a dropped socket, a failing read is the expected end and not an
      // error to report.
      item.kind = WsItemKind::closed;
    } else {
      item.kind = WsItemKind::error;
      item.description = ec.message();
    }
    items_.push(std::move(item));
    break;
  }
  reader_done_ = true;
}

// Items still queued when the reader ends are handed out first. After that each call returns
// `closed` at once, since a pop on the empty queue would have nothing to wait for.
asio::awaitable<WsItem> BeastWsTransport::receive() {
  if (items_.empty() && reader_done_) co_return WsItem{WsItemKind::closed, {}, std::nullopt, {}};
  WsItem item = co_await items_.pop();
  queued_bytes_ -= item.head.size() + item.data.size();
  room_.notify();
  co_return item;
}

// The payload is taken by value so that it lives in the coroutine's frame until the write ends;
// asio::buffer only points at it.
asio::awaitable<void> BeastWsTransport::send_binary(ruvo::Bytes payload) {
  ws_.binary(true);
  co_await ws_.async_write(asio::buffer(payload), asio::use_awaitable);
}

// Sends both parts as one message without joining them. `body` is a reference, so the caller must
// keep it alive and unchanged until the send completes.
asio::awaitable<void> BeastWsTransport::send_binary_parts(ruvo::Bytes head, const ruvo::Bytes& body) {
  ws_.binary(true);
  const std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(body)};
  co_await ws_.async_write(frame, asio::use_awaitable);
}

asio::awaitable<void> BeastWsTransport::send_text(std::string payload) {
  ws_.text(true);
  // The error comes back as a value so that binary mode is restored before it is thrown.
  auto [ec, size] = co_await ws_.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  (void)size;
  ws_.binary(true);
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> BeastWsTransport::close(std::uint16_t code, std::string reason) {
  const auto outcome = co_await close_once(code, std::move(reason));
  // A peer that never answered the close frame is no failure of ours: the
  // socket has been dropped.
  if (outcome && outcome != beast::error::timeout) throw boost::system::system_error(outcome);
}

// Only the first caller's code and reason are sent; a later caller's are dropped and it receives
// the first one's outcome.
asio::awaitable<boost::system::error_code> BeastWsTransport::close_once(std::uint16_t code, std::string reason) {
  switch (close_state_) {
    case CloseState::closed:
      co_return close_outcome_;
    case CloseState::closing:
      co_await close_finished_.wait();
      co_return close_outcome_;
    case CloseState::open:
      break;
  }
  if (!ws_.is_open()) {
    // The peer's close (or a failure) has ended the WebSocket already.
    finish_close({});
    co_return close_outcome_;
  }
  // Set before the first suspension, so another caller on this thread finds `closing` and waits
  // instead of starting a second close.
  close_state_ = CloseState::closing;
  room_.notify();
  websocket::close_reason close_reason(static_cast<websocket::close_code>(code));
  close_reason.reason = reason;
  auto [ec] = co_await ws_.async_close(close_reason, asio::as_tuple(asio::use_awaitable));
  // The state is still `closing` here, so close_socket leaves the outcome alone and finish_close
  // records the real error.
  if (ec) close_socket();
  finish_close(ec);
  co_return close_outcome_;
}

// The outcome is stored before the event is set, because the callers waiting in close_once read it
// when they wake.
void BeastWsTransport::finish_close(boost::system::error_code outcome) {
  room_.notify();
  close_state_ = CloseState::closed;
  close_outcome_ = outcome;
  close_finished_.set();
}

// Asks Beast and not close_state_, so it is also true after the peer's close when close() was
// never called here.
bool BeastWsTransport::closed() const { return !ws_.is_open(); }

std::optional<PeerAddress> BeastWsTransport::peer_address() const {
  const auto& socket = beast::get_lowest_layer(ws_).socket();
  if (!socket.is_open()) return std::nullopt;
  boost::system::error_code ec;
  // The error_code form is used because the lookup fails on a socket that is open but no longer
  // connected.
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return PeerAddress{endpoint.address().to_string(), endpoint.port()};
}

std::optional<std::string> BeastWsTransport::tls_version() const {
  if (!beast::get_lowest_layer(ws_).socket().is_open()) return std::nullopt;
  SSL* ssl = ws_.next_layer().native_handle();
  if (ssl == nullptr) return std::nullopt;
  return std::string(SSL_get_version(ssl));
}

std::optional<ruvo::Bytes> BeastWsTransport::peer_certificate_der() const {
  if (!beast::get_lowest_layer(ws_).socket().is_open()) return std::nullopt;
  SSL* ssl = ws_.next_layer().native_handle();
  if (ssl == nullptr) return std::nullopt;
  // The get1 form adds a reference, which X509_free gives back. With a null `der`, i2d_X509
  // allocates the output itself, so that buffer is released with OPENSSL_free after the copy.
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  X509_free(certificate);
  if (length <= 0) return std::nullopt;
  ruvo::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

void BeastWsTransport::close_socket() {
  // Set before the socket closes, so that the reader labels the failed read `closed` and not
  // `error`.
  socket_closed_ = true;
  room_.notify();
  // Nothing is left to close; a close under way ends with its own outcome.
  if (close_state_ == CloseState::open) finish_close({});
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
}

// The closer holds a weak pointer, so keeping it does not keep the transport alive, and it does
// nothing once the transport has gone. The closure must outlive the awaitable it returns, which
// reads `weak` from it.
SessionCloser BeastWsTransport::session_closer() {
  std::weak_ptr<BeastWsTransport> weak = weak_from_this();
  return [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) self->close_socket();
    co_return;
  };
}

asio::awaitable<std::shared_ptr<BeastWsTransport>> open_client_websocket(asio::ssl::context& tls, std::string host,
                                                                          std::uint16_t port, std::string target,
                                                                          std::chrono::milliseconds timeout,
                                                                          BeastWsOptions options) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);

  WsStream ws(executor, tls);
  auto& tls_stream = ws.next_layer();
  // One deadline covers both the TCP connect and the TLS handshake.
  tls_stream.expires_after(timeout);
  co_await tls_stream.async_connect(endpoints, asio::use_awaitable);
  // Requests wait for their replies: without this, a large message's last
  // segment waits for the peer's delayed acknowledgement (tens of ms).
  boost::system::error_code no_delay_failed;
  tls_stream.socket().set_option(asio::ip::tcp::no_delay(true), no_delay_failed);

  boost::system::error_code not_an_address;
  (void)asio::ip::make_address(host, not_an_address);
  // SNI carries host names only, so the name is set just when `host` does not parse as an address.
  if (not_an_address) SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str());
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);

  // The WebSocket's own timer takes over from here; both must not run at once.
  tls_stream.expires_never();
  websocket::stream_base::timeout handshake_limit{};
  handshake_limit.handshake_timeout = timeout;
  handshake_limit.idle_timeout = websocket::stream_base::none();
  handshake_limit.keep_alive_pings = false;
  ws.set_option(handshake_limit);
  // An IPv6 literal is bracketed in the Host header (RFC 3986, RFC 7230).
  const bool ipv6_literal = !not_an_address && host.find(':') != std::string::npos;
  // The port is written even when it is a default one: "::1" with port 8444 gives "[::1]:8444".
  const std::string host_header =
      (ipv6_literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
  co_await ws.async_handshake(host_header, target, asio::use_awaitable);
  co_return BeastWsTransport::create(std::move(ws), options);
}

}  // namespace ruvo::server
