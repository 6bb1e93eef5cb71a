#pragma once
// What the peer servers (the pool client and the general peer server) share
// about dialling a peer: the peer's WebSocket URL, the opening of the
// WebSocket with its failure classes and log lines, and one attempt's
// failure handling (closing the failed connection with a ban, the error
// lines, closing the client session on every way out).

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/logger.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/server/peer_connection.hpp"
#include "ruvo/types/peer_info.hpp"
#include "ruvo/util/errors.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ruvo::server {

class BeastWsTransport;
struct BeastWsOptions;

// "wss://" + address (an IPv6 address in brackets) + ":" + port + "/ws".
std::string peer_websocket_url(const types::PeerInfo& target);

// How opening the WebSocket failed: the server closed the connection while it
// was being opened, it refused the upgrade (an error status), the time limit
// passed, or no TCP or TLS connection could be made (everything else).
enum class OpenFailure { server_disconnected, refused_upgrade, timeout, connector };
OpenFailure classify_open_failure(const boost::system::error_code& ec);

// The trace part of an error line: C++ errors carry no stack, so the kind and
// text stand in for it.
std::string error_stack_text(const std::exception& e);

// "[(1, '1'), (2, '1')]".
std::string capabilities_text(const protocols::CapabilityPairs& capabilities);

// Opens the WebSocket at `url` (the target's address, path "/ws") within
// `timeout`. A failure is logged by its class and gives null; cancellation
// passes through.
boost::asio::awaitable<std::shared_ptr<BeastWsTransport>> open_peer_websocket(
    const Logger& log, boost::asio::ssl::context& tls, const types::PeerInfo& target, const std::string& url,
    std::chrono::milliseconds timeout, const BeastWsOptions& options, bool is_feeler);

// What one attempt has made so far, for the clean-up.
struct DialAttempt {
  std::optional<SessionCloser> session;        // the attempt's until a connection owns it
  std::shared_ptr<PeerConnection> connection;  // once made
  bool own_callback_failed = false;            // the failure came from the owner's callback
};

// The steps of an attempt: true when the peer is connected and registered.
using DialSteps = std::function<boost::asio::awaitable<bool>(DialAttempt& attempt)>;
// Logs the line of a protocol error code the caller knows; false: the
// generic error line.
using ProtocolFailureLine = std::function<bool(util::Err code)>;

// Runs `steps` and handles an ordinary failure: a connection that exists is
// closed (code 1002 with the error's code, or UNKNOWN) with a ban of
// `ban_seconds` (none when its own callback failed), then the failure's
// line is logged; a failed TCP or TLS connection is logged at info (debug for
// a feeler). The session is closed on every way out unless a connection
// owns it. Cancellation and non-ordinary failures pass through.
boost::asio::awaitable<bool> run_dial(const Logger& log, const std::string& target_text, bool is_feeler,
                                      std::int64_t ban_seconds, DialSteps steps,
                                      ProtocolFailureLine known_lines = {});

// Whether `failure` is our own cancellation: a cancellation error while this
// coroutine is cancelled. Only the coroutine knows: a peer that drops the
// socket on our close frame ends the close with "Operation canceled" too.
boost::asio::awaitable<bool> cancelled_by_us(const std::exception_ptr& failure);

// Closes a connection that failed with `ban_time`, code 1002 and `error`; a
// failure of the close itself is logged (paced by `paced` when given), not
// thrown (our own cancellation passes).
boost::asio::awaitable<void> close_failed_connection(const Logger& log, PeerConnection& connection,
                                                     std::int64_t ban_time, util::Err error,
                                                     RateLimitedLog* paced = nullptr);

}  // namespace ruvo::server
