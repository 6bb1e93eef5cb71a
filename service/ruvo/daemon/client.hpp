#pragma once
// DaemonProxy: the client end of a service's link to the local daemon, one
// WebSocket over mutual TLS carrying JSON envelopes (ws_message.hpp). Each
// request waits for the reply with its request id; any number may wait at
// once and replies may come in any order.
//
// The link has one reader and one writer task: every send goes through one
// outgoing queue (the WebSocket allows one write at a time), and a request
// learns at once when its frame could not be written. When the reader ends
// (the daemon closed, a frame that is not text, text that is no envelope)
// every waiting request fails at once with "Websocket is not connected" and
// the link is closed. Link traffic carries secrets (entropy, passphrases):
// nothing here logs a frame's text, only its kind and length.
//
// Lifetime: made with std::make_shared; start() once, requests, close().
// A proxy dropped without close() closes its socket in its destructor, so
// its tasks end. Thread: the event loop's thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ruvo/daemon/ws_message.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace ruvo::daemon {

inline constexpr std::int64_t kDefaultDaemonMaxMessageSize = 50000000;

// "wss://host:port" with an IPv6 literal in brackets.
std::string daemon_url(const std::string& host, std::uint16_t port);

// Time limits and the back-off sleep of one proxy (tests shorten them).
struct DaemonLinkTiming {
  std::chrono::milliseconds connect_timeout{30000};  // one connect attempt
  std::chrono::milliseconds reply_timeout{30000};    // one request's reply
  // The keychain proxy: the pause before it reconnects.
  std::chrono::milliseconds reconnect_pause{2000};
  // The sleep between attempts of start(true); none: a real timer.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

class DaemonProxy : public std::enable_shared_from_this<DaemonProxy> {
 public:
  // Opens nothing. Without `ssl_context` the daemon is verified against the
  // system's trusted roots and the URL's host name (never "verify nothing").
  DaemonProxy(std::string uri, std::shared_ptr<boost::asio::ssl::context> ssl_context, int heartbeat,
              std::int64_t max_message_size = kDefaultDaemonMaxMessageSize);
  virtual ~DaemonProxy();
  DaemonProxy(const DaemonProxy&) = delete;
  DaemonProxy& operator=(const DaemonProxy&) = delete;

  void set_timing(DaemonLinkTiming timing);
  const std::string& uri() const noexcept { return uri_; }

  // Origin "client", destination "daemon", a fresh request id.
  virtual WsRpcMessage format_request(std::string command, Json data);

  // One attempt, or with `wait_for_start` five, each followed on failure by
  // a sleep of 2, 4, 8, 16, 32 s; every attempt within the connect time
  // limit. All failing: ruvo::RuntimeError "Failed to connect to daemon". A
  // malformed URI: ruvo::ValueError. close() during start() ends it with
  // the same failure.
  boost::asio::awaitable<void> start(bool wait_for_start = false);

  // Sends `request` and gives the whole parsed reply. Failures
  // (ruvo::RuntimeError): "Websocket is not connected" (no link, the frame
  // could not be written, or the link ended while waiting), "No response
  // from daemon for request_id: <id>" after the reply time limit, "Request
  // <id> is already waiting" for an id sent twice.
  virtual boost::asio::awaitable<Json> get(const WsRpcMessage& request);

  // Closes the link and fails waiting requests; a connect attempt or a
  // back-off sleep under way ends at once, and start() with it ("Failed to
  // connect to daemon"). A proxy closed before start() never opens: its
  // start() fails the same way. Again: nothing.
  virtual boost::asio::awaitable<void> close();

  bool connected() const noexcept;
  std::size_t waiting_requests() const noexcept;

  // ---- Commands ------------------------------------------------------------
  boost::asio::awaitable<Json> ping();
  boost::asio::awaitable<Json> get_version();
  boost::asio::awaitable<Json> get_network_info();
  boost::asio::awaitable<Json> start_service(std::string service_name);
  // `delay_before_kill` is not sent: the daemon's command takes the name only.
  boost::asio::awaitable<Json> stop_service(std::string service_name, int delay_before_kill = 15);
  // The truth of data."is_running"; false when absent. A refusal (data
  // "success" false or an "error") without the member: ruvo::RuntimeError
  // with the daemon's error text. A reply without data: ruvo::KeyError.
  boost::asio::awaitable<bool> is_running(std::string service_name);
  boost::asio::awaitable<bool> is_keyring_locked();
  boost::asio::awaitable<Json> unlock_keyring(std::string passphrase);
  boost::asio::awaitable<Json> exit();
  boost::asio::awaitable<Json> get_keys_for_plotting(std::optional<std::vector<std::uint32_t>> fingerprints = std::nullopt);

  // The open link's state (client.cpp); shared with its reader and writer.
  struct Link;

 protected:
  // One connect attempt within the connect time limit; on success the link
  // is open with its reader and writer running. Fails with
  // boost::system::system_error (ruvo::ValueError for a malformed URI).
  boost::asio::awaitable<void> open_link();
  // open_link() run so that cancel_attempt() ends it at once (with
  // operation_aborted); the caller's own cancellation reaches it too.
  boost::asio::awaitable<void> connect_attempt();
  // Ends the connect attempt or back-off sleep under way, if any.
  void cancel_attempt();
  // Waits until the current link's reader has ended (at once without one).
  boost::asio::awaitable<void> wait_for_link_end();
  // Closes the current link (its waiting requests fail) and forgets it.
  boost::asio::awaitable<void> close_link();
  const DaemonLinkTiming& timing() const noexcept { return timing_; }
  // Called once when the current link ends (by either side), on the loop.
  virtual void link_ended() {}

  std::shared_ptr<Link> link_;

 private:
  boost::asio::awaitable<bool> boolean_query(std::string command, Json data);
  // Runs `step` as a task that cancel_attempt() cancels.
  boost::asio::awaitable<void> cancellable(boost::asio::awaitable<void> step, const char* name);

  // created --start()--> starting --> started (a link is up), or back to
  // created when start() fails on its own; close() from any phase --> closed,
  // which is never left. A start() in closed opens nothing.
  enum class Phase { created, starting, started, closed };
  struct Attempt;

  std::string uri_;
  std::shared_ptr<boost::asio::ssl::context> ssl_context_;
  int heartbeat_;
  std::int64_t max_message_size_;
  DaemonLinkTiming timing_;
  Phase phase_ = Phase::created;
  // The attempt or sleep under way (none between them).
  std::shared_ptr<Attempt> attempt_;
};

// The configured "daemon_port" value as a port; ruvo::ValueError naming the
// setting and the value when it is not a whole number from 1 to 65535.
std::uint16_t daemon_port_setting(const nlohmann::json& value);

// A started proxy for wss://host:port; start()'s failures propagate.
boost::asio::awaitable<std::shared_ptr<DaemonProxy>> connect_to_daemon(
    std::string self_hostname, std::uint16_t daemon_port, std::int64_t max_message_size,
    std::shared_ptr<boost::asio::ssl::context> ssl_context, int heartbeat, bool wait_for_start = false,
    DaemonLinkTiming timing = {});

// From the configuration (`config` is config.yaml's top level): the proxy
// when the daemon answers the ping with data "value" "pong", else none (the
// proxy is closed). Any failure: "Daemon not started yet" on standard
// output unless `quiet`, and none.
boost::asio::awaitable<std::shared_ptr<DaemonProxy>> connect_to_daemon_and_validate(
    std::filesystem::path root_path, nlohmann::json config, bool quiet = false, bool wait_for_start = false,
    DaemonLinkTiming timing = {});

// Runs `body` with the validated proxy (or null); a failure of the body is
// written as "Exception occurred while communicating with the daemon: " +
// its text and absorbed; the proxy is closed however the body ends.
// Cancellation propagates.
boost::asio::awaitable<void> acquire_connection_to_daemon(
    std::filesystem::path root_path, nlohmann::json config,
    std::function<boost::asio::awaitable<void>(std::shared_ptr<DaemonProxy>)> body, bool quiet = false);

}  // namespace ruvo::daemon
