#include "ruvo/server/tls_stream.hpp"

#include <array>
#include <mutex>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>

namespace ruvo::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace tls_detail {

namespace {

State& state_of(BIO* bio) { return *static_cast<State*>(BIO_get_data(bio)); }

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  State& state = state_of(bio);
  BIO_clear_retry_flags(bio);
  error_code ec;
  const std::size_t n = state.socket.write_some(asio::buffer(data, size), ec);
  if (!ec) {
    *written = n;
    return 1;
  }
  if (would_block(ec))
    BIO_set_retry_write(bio);
  else
    state.bio_error = ec;
  return 0;
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  State& state = state_of(bio);
  BIO_clear_retry_flags(bio);
  error_code ec;
  const std::size_t n = state.socket.read_some(asio::buffer(data, size), ec);
  if (!ec) {
    *read = n;
    return 1;
  }
  if (would_block(ec))
    BIO_set_retry_read(bio);
  else if (ec == asio::error::eof)
    state.bio_eof = true;
  else
    state.bio_error = ec;
  return 0;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      // Every write goes straight to the socket.
      return 1;
    case BIO_CTRL_EOF:
      return state_of(bio).bio_eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO*) { return 1; }

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvex socket");
    if (m == nullptr || BIO_meth_set_write_ex(m, bio_write) != 1 || BIO_meth_set_read_ex(m, bio_read) != 1 ||
        BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1 ||
        BIO_meth_set_destroy(m, bio_destroy) != 1)
      throw std::bad_alloc();
    return m;
  }();
  return method;
}

// Makes the socket's reads and writes return would_block instead of waiting.
void make_non_blocking(State& state) {
  if (!state.socket.is_open() || state.socket.non_blocking()) return;
  error_code ignored;
  state.socket.non_blocking(true, ignored);
}

void begin_step(State& state) {
  make_non_blocking(state);
  ERR_clear_error();
  state.bio_error = {};
}

// What OpenSSL's answer `result` to a call means, in Asio's terms.
StepResult classify(State& state, int result) {
  const int ssl_error = SSL_get_error(state.ssl, result);
  const unsigned long queued = ERR_get_error();
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return {Want::input, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return {Want::output, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {Want::nothing, asio::error::eof, 0};
    default:
      break;
  }
  if (state.bio_error) return {Want::nothing, state.bio_error, 0};
  if (state.bio_eof) {
    // A TCP end without the peer's close_notify could be a cut-off attack.
    const bool notified = (SSL_get_shutdown(state.ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    return {Want::nothing, notified ? error_code(asio::error::eof) : error_code(asio::ssl::error::stream_truncated), 0};
  }
  if (queued != 0) return {Want::nothing, error_code(static_cast<int>(queued), asio::error::get_ssl_category()), 0};
  if (ssl_error == SSL_ERROR_SYSCALL) return {Want::nothing, asio::ssl::error::unspecified_system_error, 0};
  return {Want::nothing, asio::ssl::error::unexpected_result, 0};
}

}  // namespace

State::State(asio::ip::tcp::socket s, asio::ssl::context& context)
    : socket(std::move(s)), timer(socket.get_executor()) {
  ssl = SSL_new(context.native_handle());
  if (ssl == nullptr) throw std::bad_alloc();
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) {
    SSL_free(ssl);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  // Writes return after each record so a socket that is full makes us wait,
  // and a retried write may come from another address with the same bytes.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // One receive takes what the record buffer holds, not a header and then a
  // body: every read calls OpenSSL before it waits, so records read ahead
  // are never left waiting. The buffer is still released when it runs empty.
  SSL_set_read_ahead(ssl, 1);
}

State::~State() { SSL_free(ssl); }

StepResult handshake_step(State& state) {
  begin_step(state);
  const int result = SSL_do_handshake(state.ssl);
  if (result == 1) return {};
  return classify(state, result);
}

StepResult read_step(State& state, void* data, std::size_t size) {
  begin_step(state);
  std::size_t read = 0;
  const int result = SSL_read_ex(state.ssl, data, size, &read);
  if (result == 1) return {Want::nothing, {}, read};
  return classify(state, result);
}

StepResult write_step(State& state, const void* data, std::size_t size) {
  begin_step(state);
  std::size_t written = 0;
  const int result = SSL_write_ex(state.ssl, data, size, &written);
  if (result == 1) return {Want::nothing, {}, written};
  return classify(state, result);
}

StepResult shutdown_step(State& state) {
  begin_step(state);
  int result = SSL_shutdown(state.ssl);
  // 0: our close_notify went out; the second call waits for the peer's.
  if (result == 0) result = SSL_shutdown(state.ssl);
  if (result == 1) return {};
  return classify(state, result);
}

error_code wait_failure(const State& state, error_code ec) {
  // However the closed socket shows in the operation (aborted, bad
  // descriptor, or what a platform's readiness wait reports), the expiry
  // closed it.
  if (state.timed_out && ec) return boost::beast::error::timeout;
  return ec;
}

std::span<unsigned char> write_scratch() {
  // One TLS record's plaintext.
  thread_local std::array<unsigned char, 16384> scratch;
  return scratch;
}

}  // namespace tls_detail

TlsStream::TlsStream(executor_type executor, asio::ssl::context& context)
    : TlsStream(socket_type(std::move(executor)), context) {}

TlsStream::TlsStream(socket_type socket, asio::ssl::context& context)
    : state_(std::make_shared<tls_detail::State>(std::move(socket), context)) {}

TlsStream::~TlsStream() = default;

void TlsStream::begin_handshake(handshake_type type) {
  if (type == asio::ssl::stream_base::client)
    SSL_set_connect_state(state_->ssl);
  else
    SSL_set_accept_state(state_->ssl);
}

void TlsStream::expires_after(std::chrono::steady_clock::duration after) {
  tls_detail::State& state = *state_;
  state.timed_out = false;
  const std::uint64_t generation = ++state.expiry_generation;
  state.timer.expires_after(after);
  std::weak_ptr<tls_detail::State> weak = state_;
  state.timer.async_wait([weak, generation](const error_code& ec) {
    if (ec) return;
    const auto shared = weak.lock();
    // A completion queued before the expiry was replaced is stale.
    if (!shared || shared->expiry_generation != generation) return;
    shared->timed_out = true;
    error_code ignored;
    shared->socket.close(ignored);
  });
}

void TlsStream::expires_never() {
  ++state_->expiry_generation;
  state_->timed_out = false;
  state_->timer.cancel();
}

void TlsStream::close() {
  ++state_->expiry_generation;
  state_->timer.cancel();
  error_code ignored;
  state_->socket.close(ignored);
}

void beast_close_socket(TlsStream& stream) { stream.close(); }

}  // namespace ruvo::server
