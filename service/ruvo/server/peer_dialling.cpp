/*
 * Makes one outgoing attempt to reach a peer and turns its outcome into a result, a log line and,
 * where a connection exists, a close with a ban time. run_dial awaits the caller's steps, then
 * reads from the shared DialAttempt how far they got, which decides what has to be closed.
 * Exceptions are stored first and handled after their catch block, because C++ forbids co_await
 * inside a handler. Ordinary failures end as false or a null transport, while the caller's own
 * cancellation travels on as an exception.
 */
#include "ruvo/server/peer_dialling.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/util/log_exceptions.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using util::Err;

std::string peer_websocket_url(const types::PeerInfo& target) {
  const std::string address = target.ip().to_string();
  const std::string host = target.ip().is_v6() ? "[" + address + "]" : address;
  return "wss://" + host + ":" + qvrx_rs::to_string(target.port()) + "/ws";
}

// The order of the tests matters. websocket closed and http end_of_stream belong to the same
// categories that the refused_upgrade test matches as a whole, so they must be picked out first or
// a dropped connection would count as a refusal.
OpenFailure classify_open_failure(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return OpenFailure::timeout;
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == beast::websocket::error::closed ||
      ec == asio::error::connection_reset)
    return OpenFailure::server_disconnected;
  if (ec.category() == make_error_code(beast::websocket::error::upgrade_declined).category() ||
      ec.category() == make_error_code(beast::http::error::bad_status).category())
    return OpenFailure::refused_upgrade;
  return OpenFailure::connector;
}

std::string error_stack_text(const std::exception& e) { return util::short_kind_name(e) + ": " + e.what(); }

// Two pairs (1, "1") and (2, "0") give [(1, '1'), (2, '0')]; an empty list gives [].
std::string capabilities_text(const protocols::CapabilityPairs& capabilities) {
  std::string out = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i) out += ", ";
    out += "(" + qvrx_rs::to_string(std::get<0>(capabilities[i])) + ", '" + std::get<1>(capabilities[i]) + "')";
  }
  return out + "]";
}

// A failed open is logged here and returned as null, so the caller need not log it again. The
// reference parameters must outlive the awaited coroutine. url serves only the log lines; the dial
// itself uses the address without brackets.
asio::awaitable<std::shared_ptr<BeastWsTransport>> open_peer_websocket(const Logger& log, asio::ssl::context& tls,
                                                                       const types::PeerInfo& target,
                                                                       const std::string& url,
                                                                       std::chrono::milliseconds timeout,
                                                                       const BeastWsOptions& options, bool is_feeler) {
  std::shared_ptr<BeastWsTransport> ws;
  boost::system::error_code open_error;
  std::string open_error_text;
  try {
    ws = co_await open_client_websocket(tls, target.ip().to_string(), target.port().value(), "/ws", timeout, options);
  } catch (const boost::system::system_error& e) {
    // An aborted operation is not a verdict on the peer, so it skips the classification and
    // reaches the caller.
    if (e.code() == asio::error::operation_aborted) throw;
    open_error = e.code();
    open_error_text = e.what();
  }
  if (!open_error) co_return ws;
  switch (classify_open_failure(open_error)) {
    case OpenFailure::server_disconnected:
      log->debug("Server disconnected error connecting to {}. Perhaps we are banned by the peer.", url);
      break;
    case OpenFailure::refused_upgrade:
      log->warn("Connection failed to {}. Error: {}", url, open_error_text);
      break;
    case OpenFailure::timeout:
      log->debug("Timeout error connecting to {}", url);
      break;
    case OpenFailure::connector:
      if (is_feeler)
        log->debug("Feeler connection error. {}", open_error_text);
      else
        log->info("{}", open_error_text);
      break;
  }
  co_return nullptr;
}

// Both conditions are needed: operation_aborted can also come from a socket closed underneath a
// pending operation, and then this coroutine's cancellation state is still none and the answer is
// false.
asio::awaitable<bool> cancelled_by_us(const std::exception_ptr& failure) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  co_return util::is_cancellation(failure) && cancellation.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> close_failed_connection(const Logger& log, PeerConnection& connection, std::int64_t ban_time,
                                              Err error, RateLimitedLog* paced) {
  // Holds a reference across the suspension in close, so the connection survives even if its other
  // owners let go meanwhile. The connection must already be owned by a shared_ptr.
  auto keep = connection.shared_from_this();
  std::exception_ptr failure;
  try {
    co_await connection.close(ban_time, kCloseProtocolError, error);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Only our own cancellation passes: the caller's line must still be
  // written when the peer has gone.
  if (co_await cancelled_by_us(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The socket of a failed attempt is often gone already; the ban stands.
    log_paced(paced, log, spdlog::level::warn, "Exception closing failed connection: {}", error_stack_text(e));
  }
}

// Returns what steps returned, or false once a failure has been handled and logged. log and
// target_text are references and must stay alive until the coroutine ends.
asio::awaitable<bool> run_dial(const Logger& log, const std::string& target_text, bool is_feeler,
                               std::int64_t ban_seconds, DialSteps steps, ProtocolFailureLine known_lines) {
  DialAttempt attempt;
  bool result = false;
  std::exception_ptr failure;
  try {
    result = co_await steps(attempt);
  } catch (...) {
    failure = std::current_exception();
  }

  // A cancellation skips the classification and stays in failure, to be rethrown at the end.
  if (failure && !util::is_cancellation(failure)) {
    enum class Kind { none, protocol, transport, other };
    Kind kind = Kind::none;
    Err code = Err::UNKNOWN;
    std::string what;
    std::string stack;
    // Handlers are tried in order, so the two specific types must precede std::exception, which
    // would otherwise catch them as well. Anything not derived from it leaves kind at none.
    try {
      std::rethrow_exception(failure);
    } catch (const util::ProtocolError& e) {
      kind = Kind::protocol;
      code = e.code();
      what = e.what();
      stack = error_stack_text(e);
    } catch (const boost::system::system_error& e) {
      kind = Kind::transport;
      what = e.what();
      stack = error_stack_text(e);
    } catch (const std::exception& e) {
      kind = Kind::other;
      what = e.what();
      stack = error_stack_text(e);
    } catch (...) {
    }
    // Clearing failure is what turns a classified exception into a false result; with kind none it
    // is kept and rethrown below.
    if (kind != Kind::none) failure = nullptr;
    // Our own callback's failure is no fault of the peer's.
    const std::int64_t ban = attempt.own_callback_failed ? 0 : ban_seconds;
    const char* feeler_prefix = is_feeler ? "Feeler connection " : "";
    if (kind == Kind::protocol) {
      if (attempt.connection) co_await close_failed_connection(log, *attempt.connection, ban, code);
      const char* feeler_suffix = is_feeler ? " during feeler connection" : "";
      if (code == Err::INVALID_HANDSHAKE) {
        log->warn("Invalid handshake with peer {}{}. Maybe the peer is running old software.", target_text,
                  feeler_suffix);
      } else if (code == Err::INCOMPATIBLE_NETWORK_ID) {
        log->warn("Incompatible network ID{}. Maybe the peer is on another network", feeler_suffix);
      } else if (!known_lines || !known_lines(code)) {
        log->error("{}Exception {}, exception Stack: {}", feeler_prefix, what, stack);
      }
    } else if (kind == Kind::transport && !attempt.connection) {
      if (is_feeler)
        log->debug("Feeler connection error. {}", what);
      else
        log->info("{}", what);
    } else if (kind != Kind::none) {
      if (attempt.connection) co_await close_failed_connection(log, *attempt.connection, ban, Err::UNKNOWN);
      log->error("{}Exception {}, exception Stack: {}", feeler_prefix, what, stack);
    }
    result = false;
  }

  // Also reached after success, so a session recorded by steps is closed before the caller gets
  // its result.
  if (attempt.session) {
    std::exception_ptr close_failure;
    try {
      co_await (*attempt.session)();
    } catch (...) {
      close_failure = std::current_exception();
    }
    // An earlier stored failure wins over one from the close, which is then dropped. Otherwise a
    // failed close is only logged and result stands: a dial that returned true still returns true.
    if (close_failure && !failure) {
      // A session gone with its peer may end its close with "Operation
      // canceled", which is no cancellation of ours.
      if (co_await cancelled_by_us(close_failure)) std::rethrow_exception(close_failure);
      try {
        std::rethrow_exception(close_failure);
      } catch (const std::exception& e) {
        log->warn("Exception closing session: {}", error_stack_text(e));
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace ruvo::server
