#pragma once
// The WebSocket facility over Boost.Beast: a WebSocket on a TLS stream on a
// TCP socket, client or server side alike. Include only where a socket is
// opened or accepted (the pool client, the peer server, tests): this header
// brings in Beast and our TLS stream.
//
// The transport reads continuously from the moment it is made, so pings are
// answered and a close from the peer is seen even while nobody waits in
// receive(); received frames wait in a queue, and reading pauses while the
// frames waiting there hold more than max_queued_bytes. Cancelling a receive() leaves the
// socket intact, which a later close() relies on.
//
// Closing has three states, open -> closing -> closed, and every path that
// closes (a close() call, the reader's own close of an over-size message)
// goes through one step: the first sends the close frame, later callers wait
// for its end. Beast allows one close at a time; a second one would replace
// the first's pending handler and strand its coroutine.
//
// Thread: everything runs on the stream's executor, one thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/tls_stream.hpp"
#include "ruvo/server/ws_transport.hpp"

namespace ruvo::server {

using WsStream = boost::beast::websocket::stream<TlsStream>;

struct BeastWsOptions {
  // Frames above this size fail the connection with close code 1009.
  std::size_t max_message_size = 52428800;
  // A ping is sent after this long without traffic; without an answer within
  // as long again the socket fails. Zero: no heartbeat.
  std::chrono::milliseconds heartbeat{60000};
  // Longest wait for the peer's answer to our close frame.
  std::chrono::milliseconds close_timeout{5000};
  // Reading pauses while received frames not yet taken hold more than this.
  std::size_t max_queued_bytes = 2 * 52428800;
};

class BeastWsTransport final : public WsTransport, public std::enable_shared_from_this<BeastWsTransport> {
 public:
  // Takes an open WebSocket (its handshake done) and starts reading.
  static std::shared_ptr<BeastWsTransport> create(WsStream stream, BeastWsOptions options = {});
  ~BeastWsTransport() override;

  boost::asio::any_io_executor get_executor() override { return executor_; }
  boost::asio::awaitable<WsItem> receive() override;
  boost::asio::awaitable<void> send_binary(ruvo::Bytes payload) override;
  boost::asio::awaitable<void> send_binary_parts(ruvo::Bytes head, const ruvo::Bytes& body) override;
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) override;
  void split_binary_frames(FrameHeadSplitter splitter) override { splitter_ = splitter; }
  bool closed() const override;
  std::optional<PeerAddress> peer_address() const override;
  std::optional<std::string> tls_version() const override;
  // The DER form of the certificate the peer presented in the TLS handshake;
  // nullopt when it presented none or the socket has gone.
  std::optional<ruvo::Bytes> peer_certificate_der() const;

  // Sends one text frame (tests of peers that misbehave).
  boost::asio::awaitable<void> send_text(std::string payload);

  // Closes the TCP socket at once (no close frame); idempotent.
  void close_socket();
  // A SessionCloser that closes the socket of this transport.
  SessionCloser session_closer();

 private:
  enum class CloseState { open, closing, closed };

  BeastWsTransport(WsStream stream, BeastWsOptions options);
  boost::asio::awaitable<void> read_loop();
  // The one close step (see above): the outcome of the close frame's
  // exchange, shared by every caller. A failed exchange drops the socket.
  boost::asio::awaitable<boost::system::error_code> close_once(std::uint16_t code, std::string reason);
  void finish_close(boost::system::error_code outcome);

  WsStream ws_;
  BeastWsOptions options_;
  boost::asio::any_io_executor executor_;
  AsyncQueue<WsItem> items_;
  std::size_t queued_bytes_ = 0;
  AsyncSignal room_;
  CloseState close_state_ = CloseState::open;
  boost::system::error_code close_outcome_;
  AsyncEvent close_finished_;
  bool reader_done_ = false;
  bool socket_closed_ = false;
  FrameHeadSplitter splitter_ = nullptr;
};

// Opens a client WebSocket to host:port (TLS checked against `tls`, which also
// names the server for SNI) with the request target `target`, within
// `timeout`; fails with boost::system::system_error.
boost::asio::awaitable<std::shared_ptr<BeastWsTransport>> open_client_websocket(
    boost::asio::ssl::context& tls, std::string host, std::uint16_t port, std::string target,
    std::chrono::milliseconds timeout, BeastWsOptions options = {});

}  // namespace ruvo::server
