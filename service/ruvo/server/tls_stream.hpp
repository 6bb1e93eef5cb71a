#pragma once
// TLS on a TCP socket that holds no staging buffers while a connection idles.
//
// The SSL object talks to the socket directly through a small BIO whose read
// and write are the socket's non-blocking read_some/write_some. An operation
// calls OpenSSL first and waits for the socket's readiness only when OpenSSL
// asks for more input or room (SSL_ERROR_WANT_READ / WANT_WRITE), then tries
// again. Nothing is copied between layers, and while a read waits on a quiet
// socket the only memory held is OpenSSL's own state (its record buffers are
// released between records).
//
// TlsStream is a Beast AsyncStream and the lowest layer of its stack (no
// next_layer()): it owns the socket and offers tcp_stream's expiry
// (expires_after / expires_never): when the expiry passes the socket is
// closed and the operations pending then end with beast::error::timeout. The
// timer is armed only while an expiry is set, never on an idle WebSocket.
//
// Errors are those of Asio's TLS stream: eof after the peer's close_notify,
// asio::ssl::error::stream_truncated when the peer closed TCP without it,
// OpenSSL's errors in Asio's SSL category.
//
// One read and one write may be outstanding at once (as a WebSocket keeps
// them); handshake and shutdown run alone. Everything runs on the stream's
// executor, one thread. The state lives on the heap: a move leaves pending
// operations intact, but the stream must outlive them.
//
// Include only where sockets are opened or accepted: this brings in Asio's
// socket and Beast's customisation points.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace ruvo::server {

namespace tls_detail {

// What an OpenSSL call left to do.
enum class Want { nothing, input, output };

struct StepResult {
  Want want = Want::nothing;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// The state every operation of one stream shares; the BIO reaches the socket
// through it.
struct State {
  State(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& context);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  ssl_st* ssl = nullptr;
  // Set by the BIO during one OpenSSL call: the socket's failure, its end.
  boost::system::error_code bio_error;
  bool bio_eof = false;
  // The expiry passed and closed the socket.
  bool timed_out = false;
  // Tells a timer completion already queued from one the stream still wants.
  std::uint64_t expiry_generation = 0;
};

StepResult handshake_step(State& state);
StepResult read_step(State& state, void* data, std::size_t size);
StepResult write_step(State& state, const void* data, std::size_t size);
StepResult shutdown_step(State& state);
// A failure of the socket wait or of the connect, as the caller should see it.
boost::system::error_code wait_failure(const State& state, boost::system::error_code ec);

// One record's worth of room (per thread) for a write whose first buffer is
// small: a WebSocket frame header goes out in the record of its payload. It
// is filled again before every attempt of a write, so a write that waits for
// room while another stream uses it sends the same bytes.
std::span<unsigned char> write_scratch();

// Drives one OpenSSL call to its end: `step` runs, and when it wants input
// or room the op waits for that readiness of the socket and runs it again.
// A result reached in the initiating call is delivered through the
// executor, never inline.
template <class Step, bool WithBytes>
struct Op {
  State* state;
  Step step;
  enum class Phase { start, waiting, posted } phase = Phase::start;
  StepResult result{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (phase == Phase::posted) return finish(self);
    if (phase == Phase::waiting && ec) {
      result = StepResult{Want::nothing, wait_failure(*state, ec), 0};
      return finish(self);
    }
    result = step(*state);
    switch (result.want) {
      case Want::input:
        phase = Phase::waiting;
        state->socket.async_wait(boost::asio::socket_base::wait_read, std::move(self));
        return;
      case Want::output:
        phase = Phase::waiting;
        state->socket.async_wait(boost::asio::socket_base::wait_write, std::move(self));
        return;
      case Want::nothing:
        break;
    }
    result.ec = wait_failure(*state, result.ec);
    if (phase == Phase::start) {
      phase = Phase::posted;
      boost::asio::post(state->socket.get_executor(), std::move(self));
      return;
    }
    finish(self);
  }

  template <class Self>
  void finish(Self& self) {
    if constexpr (WithBytes)
      self.complete(result.ec, result.bytes);
    else
      self.complete(result.ec);
  }
};

template <class Step, bool WithBytes>
Op<Step, WithBytes> make_op(State* state, Step step) {
  return Op<Step, WithBytes>{state, std::move(step)};
}

// The bytes one write attempt hands to OpenSSL (see write_scratch).
template <class ConstBufferSequence>
std::pair<const void*, std::size_t> write_source(const ConstBufferSequence& buffers) {
  auto it = boost::asio::buffer_sequence_begin(buffers);
  const auto end = boost::asio::buffer_sequence_end(buffers);
  while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
  if (it == end) return {nullptr, 0};
  const boost::asio::const_buffer first(*it);
  const auto scratch = write_scratch();
  if (first.size() >= scratch.size() || std::next(it) == end) return {first.data(), first.size()};
  std::size_t filled = 0;
  for (; it != end && filled < scratch.size(); ++it)
    filled += boost::asio::buffer_copy(boost::asio::buffer(scratch.data() + filled, scratch.size() - filled),
                                       boost::asio::const_buffer(*it));
  return {scratch.data(), filled};
}

}  // namespace tls_detail

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using socket_type = boost::asio::ip::tcp::socket;
  using endpoint_type = boost::asio::ip::tcp::endpoint;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;

  TlsStream(executor_type executor, boost::asio::ssl::context& context);
  TlsStream(socket_type socket, boost::asio::ssl::context& context);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  ~TlsStream();

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  socket_type& socket() noexcept { return state_->socket; }
  const socket_type& socket() const noexcept { return state_->socket; }
  // The SSL object (SNI, the peer's certificate, the version).
  ssl_st* native_handle() const noexcept { return state_->ssl; }
  bool is_open() const noexcept { return state_->socket.is_open(); }

  // When the time passes, the socket closes and pending operations end with
  // beast::error::timeout. Each call replaces the earlier expiry.
  void expires_after(std::chrono::steady_clock::duration after);
  void expires_never();
  // Closes the socket at once (no close_notify) and drops the expiry.
  void close();

  template <class Token>
  auto async_connect(const endpoint_type& endpoint, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [state = state_.get(), endpoint, started = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (!started) {
            started = true;
            state->socket.async_connect(endpoint, std::move(self));
            return;
          }
          self.complete(ec ? tls_detail::wait_failure(*state, ec) : ec);
        },
        token, state_->socket);
  }

  template <class EndpointSequence, class Token>
  auto async_connect(const EndpointSequence& endpoints, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, endpoint_type)>(
        [state = state_.get(), endpoints, started = false](auto& self, boost::system::error_code ec = {},
                                                            endpoint_type endpoint = {}) mutable {
          if (!started) {
            started = true;
            boost::asio::async_connect(state->socket, endpoints, std::move(self));
            return;
          }
          self.complete(ec ? tls_detail::wait_failure(*state, ec) : ec, endpoint);
        },
        token, state_->socket);
  }

  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    begin_handshake(type);
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::make_op<decltype(&tls_detail::handshake_step), false>(state_.get(), &tls_detail::handshake_step),
        token, state_->socket);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      target = boost::asio::mutable_buffer(*it);
      if (target.size() > 0) break;
    }
    auto step = [target](tls_detail::State& state) {
      if (target.size() == 0) return tls_detail::StepResult{};
      return tls_detail::read_step(state, target.data(), target.size());
    };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::make_op<decltype(step), true>(state_.get(), step), token, state_->socket);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // The buffers are read again at each attempt: the caller keeps them
    // until the operation ends.
    auto step = [buffers](tls_detail::State& state) {
      const auto [data, size] = tls_detail::write_source(buffers);
      if (size == 0) return tls_detail::StepResult{};
      return tls_detail::write_step(state, data, size);
    };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::make_op<decltype(step), true>(state_.get(), step), token, state_->socket);
  }

  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::make_op<decltype(&tls_detail::shutdown_step), false>(state_.get(), &tls_detail::shutdown_step),
        token, state_->socket);
  }

 private:
  void begin_handshake(handshake_type type);

  std::shared_ptr<tls_detail::State> state_;
};

// Beast's customisation points, found by argument-dependent lookup.

// Closes the socket when a WebSocket fails or times out.
void beast_close_socket(TlsStream& stream);

// The end of a WebSocket: close_notify both ways, then the TCP teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(
      [&stream, role, stage = 0, first = boost::system::error_code{}](auto& self,
                                                                      boost::system::error_code ec = {}) mutable {
        switch (stage) {
          case 0:
            stage = 1;
            self.reset_cancellation_state(boost::asio::enable_total_cancellation());
            stream.async_shutdown(std::move(self));
            return;
          case 1:
            stage = 2;
            first = ec;
            boost::beast::websocket::async_teardown(role, stream.socket(), std::move(self));
            return;
          default:
            self.complete(first ? first : ec);
        }
      },
      handler, stream.socket());
}

}  // namespace ruvo::server
