#pragma once
// PeerConnection: the machine behind one open WebSocket to a peer. It sends
// and receives one Message per binary frame under an outbound and an inbound
// rate limiter, numbers its own requests and matches their replies, hands
// every other incoming message to the API object's handlers as a task of its
// own, and closes (with a ban time for its owner) on protocol violations.
//
// What differs between kinds of connection lives in a derived class: the
// peer's identity (`peer_node_id`), the handshake (a derived class exchanges
// its handshake records with `send_now`/`read_one_message`, records what the
// peer said with `record_peer` and then calls `start_tasks`) and the owner's
// close callback. WSRuvoConnection2 (the pool connection) is one such class.
//
// Lifetime: always held by std::shared_ptr (derived classes make it through
// their `create`). Its tasks keep it alive while they run; `close` ends them.
// The API object, the logger and the close callback belong to the owner and
// must outlive the connection.
//
// Threads: every operation runs on the transport's executor, on one thread;
// nothing is locked.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "base/rate_limited_log.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/types/peer_info.hpp"
#include "ruvo/server/api_protocol.hpp"
#include "ruvo/server/async_queue.hpp"
#include "ruvo/server/connection_log_texts.hpp"
#include "ruvo/server/handler_watchdog.hpp"
#include "ruvo/server/message_queue.hpp"
#include "ruvo/server/rate_limits.hpp"
#include "ruvo/server/version_value.hpp"
#include "ruvo/server/ws_transport.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace ruvo::server {

// The largest WebSocket message a peer connection accepts (50 MiB).
inline constexpr std::size_t max_message_size = 52428800;

// An encoded message must be shorter than 2^(8 * LENGTH_BYTES) bytes.
inline constexpr int LENGTH_BYTES = 4;

// From this peer protocol version on, a failed request is answered with an
// Error message.
const VersionValue& error_response_version();

// Seconds on a monotonic clock, with a fraction.
using MonotonicClock = std::function<double()>;
double system_monotonic_clock();

// The connection's waits; shorter values serve tests.
struct ConnectionTimings {
  // After the read step has started a close: how long it waits before it
  // returns nothing.
  std::chrono::milliseconds close_grace{3000};
  // A message that our own limiter held back is queued again after this.
  std::chrono::milliseconds retry_delay{1000};
  // A handler's time limit (none for handlers registered with execute_task).
  std::chrono::milliseconds handler_time_limit{600000};
  // The whole handshake exchange must end within this.
  std::chrono::milliseconds handshake_time_limit{30000};
  // Our own limiter's refusals of one type are logged at most once per this
  // many seconds of the monotonic clock.
  double self_limit_log_quiet_seconds = 30.0;
  // True: every refusal restarts that quiet time (the pool link's rule, which
  // keeps a steady stream of refusals silent); false: only a logged line
  // does (the general connection's rule).
  bool stamp_every_self_limit_refusal = true;
  // Bounds that keep a slow or flooding peer from growing memory: the bytes
  // of messages waiting to be sent, queued or held back by our own rate
  // limit (past it the connection is closed), the
  // messages received and waiting for dispatch, by count and by payload
  // bytes, and the request handlers running at once (past those the
  // connection stops reading until there is room).
  std::size_t max_outgoing_queue_bytes = 2 * max_message_size;
  std::size_t max_incoming_queue = 1024;
  // One message of the largest size's worth. A message always enters an
  // empty queue, so a message of the largest size never stalls the reader
  // for good; beyond that, a queue fuller than the dispatch can take in one
  // go only holds memory, and the transport's own read-ahead (bounded on its
  // side) keeps the socket busy while the reader waits. Bounded by count
  // alone, 1024 messages of up to 50 MiB could hold 50 GiB.
  std::size_t max_incoming_queue_bytes = max_message_size;
  std::size_t max_running_handlers = 256;
};

struct ConnectionClocks {
  WallClock wall = system_wall_clock;
  MonotonicClock monotonic = system_monotonic_clock;
};

// For each message type, minus infinity.
std::map<protocols::ProtocolMessageTypes, double> create_default_last_message_time_dict();

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // The owner's callback: the connection ended (closed_connection false on the
  // first close, true on every later call) and its peer is to be banned for
  // `ban_time` seconds (0: no ban). Awaited by close; its failures are logged
  // and swallowed.
  using CloseCallback =
      std::function<boost::asio::awaitable<void>(PeerConnection& connection, std::int64_t ban_time,
                                                 bool closed_connection)>;

  // Awaited with the connection before each incoming message is handled (the
  // general peer connection's hook; the pool connection has none).
  using ConnectionCallback = std::function<boost::asio::awaitable<void>(PeerConnection& connection)>;

  // The reply of call_api: the peer's Error record or the decoded reply.
  template <class Reply>
  using ApiReply = std::variant<protocols::Error, Reply>;

  // The settings a derived connection's creation arguments pass on as they are.
  struct SharedSettings {
    protocols::NodeType local_type = protocols::NodeType::HARVESTER;
    std::shared_ptr<WsTransport> ws;
    ApiProtocol* api = nullptr;  // not owned; outlives the connection
    std::optional<std::int64_t> server_port;
    Logger log;
    bool is_outbound = true;
    std::int64_t inbound_rate_limit_percent = 100;
    std::int64_t outbound_rate_limit_percent = 30;
    protocols::CapabilityPairs local_capabilities_for_handshake;
    ClassForType class_for_type;
    std::optional<SessionCloser> session;
    ConnectionTimings timings{};
    ConnectionClocks clocks{};
    // Paces the line of a close for the outgoing bound, which every further
    // reply of a flooding peer would repeat until the close has begun; shared
    // by an owner's connections, so that one line tells of them all. None:
    // the connection keeps its own, on its monotonic clock (without a timer:
    // what it holds back is told by its next such line).
    std::shared_ptr<RateLimitedLog> outgoing_bound_close_log;
    // Pace the lines that each connection of a flood of failing peers writes
    // once more: a close that failed ("Exception closing socket"), a broken
    // WebSocket ("WebSocket Error") and a peer of another protocol version
    // ("protocol version mismatch"). Shared by an owner's inbound
    // connections. None: each line is written (the connections we dial, the
    // pool link among them: there such a line is rare and tells the member
    // of a link that failed).
    std::shared_ptr<RateLimitedLog> close_failure_log;
    std::shared_ptr<RateLimitedLog> websocket_error_log;
    std::shared_ptr<RateLimitedLog> version_mismatch_log;
  };

  // What `create` of a derived class takes.
  struct Settings : SharedSettings {
    CloseCallback close_callback;                  // may be empty
    ConnectionCallback received_message_callback;  // may be empty
    std::string peer_id;                           // named in the failure text of a missing peer address
  };

  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  virtual ~PeerConnection();

  // ---- Fields ---------------------------------------------------------------
  protocols::NodeType local_type() const noexcept { return local_type_; }
  std::optional<std::int64_t> local_port() const noexcept { return local_port_; }
  const protocols::CapabilityPairs& local_capabilities_for_handshake() const noexcept {
    return local_capabilities_for_handshake_;
  }
  const std::vector<protocols::Capability>& local_capabilities() const noexcept { return local_capabilities_; }
  const types::PeerInfo& peer_info() const noexcept { return peer_info_; }
  const Logger& log() const noexcept { return log_; }
  const RateLimiter& outbound_rate_limiter() const noexcept { return outbound_rate_limiter_; }
  const RateLimiter& inbound_rate_limiter() const noexcept { return inbound_rate_limiter_; }
  bool is_outbound() const noexcept { return is_outbound_; }
  double creation_time() const noexcept { return creation_time_; }
  std::int64_t bytes_read() const noexcept { return bytes_read_; }
  std::int64_t bytes_written() const noexcept { return bytes_written_; }
  double last_message_time() const noexcept { return last_message_time_; }
  // The same two moments on the monotonic clock (idle and age tests, which
  // a wall-clock jump must not sway); the last message's is the creation's
  // until a message has come.
  double creation_monotonic_time() const noexcept { return creation_monotonic_time_; }
  double last_message_monotonic_time() const noexcept {
    return last_message_monotonic_time_ ? *last_message_monotonic_time_ : creation_monotonic_time_;
  }
  std::optional<qvrx_rs::uint16> peer_server_port() const noexcept { return peer_server_port_; }
  const std::string& peer_node_id() const noexcept { return peer_node_id_; }
  std::int64_t peer_int_id() const noexcept { return peer_int_id_; }
  bool closed() const noexcept { return closed_; }
  std::optional<protocols::NodeType> connection_type() const noexcept { return connection_type_; }
  qvrx_rs::uint16 request_nonce() const noexcept { return request_nonce_; }
  const std::vector<protocols::Capability>& peer_capabilities() const noexcept { return peer_capabilities_; }
  const VersionValue& protocol_version() const noexcept { return protocol_version_; }
  const std::map<protocols::ProtocolMessageTypes, double>& log_rate_limit_last_time() const noexcept {
    return log_rate_limit_last_time_;
  }
  std::size_t outgoing_queue_size() const noexcept { return outgoing_queue_.size(); }
  // The payload bytes waiting to be sent: queued, or held back by our own
  // rate limit until they are queued again (what the outgoing bound counts).
  std::size_t outgoing_queue_bytes() const noexcept { return outgoing_queue_.bytes(); }
  std::size_t incoming_queue_size() const noexcept { return incoming_queue_.size(); }
  std::size_t incoming_queue_bytes() const noexcept { return incoming_queue_.bytes(); }
  std::size_t pending_request_count() const noexcept { return pending_requests_.size(); }
  std::size_t api_task_count() const noexcept { return api_tasks_.size(); }
  std::size_t execute_task_count() const noexcept { return execute_tasks_.size(); }
  bool tasks_started() const noexcept { return static_cast<bool>(outbound_task_); }
  const ConnectionTimings& timings() const noexcept { return timings_; }

  // ---- Queries --------------------------------------------------------------
  // The peer's software version from its handshake ("" before it).
  const std::string& get_version() const noexcept { return version_; }
  // The TLS version name of the socket, or "unknown".
  std::string get_tls_version() const;
  // The socket's current host with the peer's server port (or the socket's
  // port before the handshake); nullopt once the socket has gone.
  std::optional<types::PeerInfo> get_peer_info() const;
  // get_peer_info, or the stored host with that port when the socket has gone.
  types::PeerInfo get_peer_logging() const;
  bool has_capability(protocols::Capability capability) const;
  // The type name followed by the shown fields.
  std::string text() const;

  // ---- Closing --------------------------------------------------------------
  // Ends the connection: stops the three loops, closes the WebSocket with
  // `ws_close_code` and the reason (the decimal number of `error`, or empty),
  // closes the session, wakes every waiting request, cancels the request
  // tasks (except those registered with execute_task), then awaits the close
  // callback with `ban_time` and sets the close event. Every one of these
  // steps runs even when an earlier one fails; the first failure of the
  // WebSocket or session step is thrown after the callback.
  //
  // The work runs in a task of its own and the caller waits for it even when
  // close itself cancels the caller's task (a request handler that closes its
  // connection): that cancellation takes effect at the caller's next wait. A
  // later call only logs, reports to the callback with closed_connection
  // true and sets the close event.
  boost::asio::awaitable<void> close(std::int64_t ban_time = 0, std::uint16_t ws_close_code = kCloseNormal,
                                     std::optional<util::Err> error = std::nullopt);
  boost::asio::awaitable<void> wait_until_closed();
  // Logs the violation and closes with a 10 s ban, code 1002 and
  // INVALID_PROTOCOL_MESSAGE.
  boost::asio::awaitable<void> ban_peer_bad_protocol(std::string log_err_msg);
  // Wakes every waiting request (they then find no reply).
  void cancel_pending_requests();
  // Cancels every request task whose handler is not registered with execute_task.
  void cancel_tasks();

  // ---- Sending --------------------------------------------------------------
  // Queues `message` for the sending task. False, queuing nothing, once the
  // connection is closed, its sending task has ended or its WebSocket has
  // gone; true only means queued.
  boost::asio::awaitable<bool> send_message(protocols::Message message);

  // ---- Requests -------------------------------------------------------------
  // Sends `message_no_id` under the next request id of our half of the id
  // space that no waiting request holds, and waits up to `timeout` for the
  // reply with that id. Nothing when the connection is closed or cannot send
  // (as send_message), on time-out, or when the connection closes meanwhile.
  // The request's own entry is removed however the wait ends. Fails with
  // ruvo::RuntimeError, sending nothing, while all 32768 ids of our half
  // wait for replies.
  boost::asio::awaitable<std::optional<protocols::Message>> send_request(protocols::Message message_no_id,
                                                                         std::chrono::milliseconds timeout);

  // Sends `message` as the request that the peer's API class answers with its
  // handler `Method`, and returns the reply decoded as `Reply` (the record type
  // that our own API class registers for the reply's type), the peer's Error,
  // or nothing (no reply, or an empty one). Fails with ruvo::ValueError
  // "handshake not done yet" before the handshake, ruvo::KeyError when the
  // peer's node type has no API class, ruvo::AttributeError when that class
  // lacks the handler, util::ProtocolError after banning a peer whose reply
  // type the reply rules refuse, ruvo::TypeError when the reply type's record
  // is not `Reply`.
  template <auto Method, class Reply, util::Streamable Record>
  boost::asio::awaitable<std::optional<ApiReply<Reply>>> call_api(
      const Record& message, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 protected:
  // Makes the connection over an open WebSocket (nothing is sent, no task
  // starts). Fails with ruvo::ValueError "Was not able to get peername for
  // <peer_id>" when the socket reports no peer address, and with types::PeerInfo's
  // errors.
  explicit PeerConnection(Settings settings);

  // The accepting side's handshake warns of the peer's protocol version
  // through this (null: each line is written).
  RateLimitedLog* version_mismatch_log() const noexcept { return version_mismatch_log_.get(); }

  // The type name shown in `text()`.
  virtual std::string_view type_name() const = 0;

  // Sends one message now, under the outbound limiter (the handshake's send;
  // afterwards only the sending task sends).
  boost::asio::awaitable<void> send_now(protocols::Message message);
  // Waits for one item of the WebSocket; a binary frame becomes a Message
  // (counted and checked by the inbound limiter); anything else starts close
  // and yields nothing after the close grace. A malformed frame throws.
  boost::asio::awaitable<std::optional<protocols::Message>> read_one_message();

  // What the peer said in its handshake, recorded in this order (a failing
  // conversion leaves the fields before it written).
  struct PeerHandshake {
    std::string software_version;
    std::string protocol_version;
    qvrx_rs::uint16 server_port;
    std::int64_t node_type;
    protocols::CapabilityPairs capabilities;
  };
  void record_peer(const PeerHandshake& peer);
  void set_peer_node_id(std::string id) { peer_node_id_ = std::move(id); }
  void set_peer_int_id(std::int64_t id) { peer_int_id_ = id; }
  void set_version(std::string version) { version_ = std::move(version); }
  void set_protocol_version(VersionValue version) { protocol_version_ = std::move(version); }

  // Starts the sending, receiving and dispatch tasks, in this order.
  void start_tasks();

  // Runs `exchange` within the handshake time limit; throws
  // util::ProtocolError(INVALID_HANDSHAKE) when the limit passes first.
  boost::asio::awaitable<void> within_handshake_limit(boost::asio::awaitable<void> exchange);

  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  struct PendingRequest {
    explicit PendingRequest(const boost::asio::any_io_executor& executor) : event(executor) {}
    AsyncEvent event;
    std::optional<protocols::Message> reply;
  };
  struct CloseWork;

  boost::asio::awaitable<void> close_steps(std::shared_ptr<PeerConnection> self, std::int64_t ban_time,
                                           std::uint16_t ws_close_code, std::optional<util::Err> error,
                                           std::shared_ptr<CloseWork> work);
  boost::asio::awaitable<void> report_closed(std::int64_t ban_time, bool closed_connection);
  // Starts close as a task of its own (the loops must not wait for it).
  void start_close(std::int64_t ban_time = 0, std::uint16_t ws_close_code = kCloseNormal,
                   std::optional<util::Err> error = std::nullopt);
  boost::asio::awaitable<void> close_and_wait(std::shared_ptr<PeerConnection> self, std::int64_t ban_time,
                                              std::uint16_t ws_close_code, std::optional<util::Err> error);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration);

  boost::asio::awaitable<void> outbound_handler(std::shared_ptr<PeerConnection> self);
  boost::asio::awaitable<void> inbound_handler(std::shared_ptr<PeerConnection> self);
  boost::asio::awaitable<void> incoming_message_handler(std::shared_ptr<PeerConnection> self);
  boost::asio::awaitable<void> api_call(std::shared_ptr<PeerConnection> self, protocols::Message full_message,
                                        std::uint64_t task_id);
  boost::asio::awaitable<ApiResult> wrapped_coroutine(boost::asio::awaitable<ApiResult> pending);
  // Writes `item` under the outbound limiter (send_now's work); a message the
  // limiter holds back stays counted in the outgoing queue's bytes until it
  // is written or dropped.
  boost::asio::awaitable<void> send_counted(CountedMessage item);
  boost::asio::awaitable<void> wait_and_retry(std::shared_ptr<PeerConnection> self, CountedMessage msg);

  // call_api without the template parts; returns the raw reply.
  boost::asio::awaitable<std::optional<protocols::Message>> call_api_raw(const ApiRequest& peer_entry,
                                                                         ruvo::Bytes payload,
                                                                         std::chrono::milliseconds timeout);
  // The entry of our own API class for a reply of `type`.
  const ApiRequest& own_entry_for(protocols::ProtocolMessageTypes type) const;

  // Queues `message` for the sending task (send_message's rules).
  bool queue_for_sending(protocols::Message message);
  // The next id of our half that no waiting request holds; advances
  // request_nonce past it.
  std::optional<std::uint16_t> take_request_id();
  // Whether the incoming queue has room for `message`.
  bool incoming_room_for(const protocols::Message& message) const;

  std::string peer_kind_text() const;
  std::string server_port_text() const;

  // Fields, in the record's order.
  std::shared_ptr<WsTransport> ws_;
  ApiProtocol* api_;
  protocols::NodeType local_type_;
  std::optional<std::int64_t> local_port_;
  protocols::CapabilityPairs local_capabilities_for_handshake_;
  std::vector<protocols::Capability> local_capabilities_;
  types::PeerInfo peer_info_;
  Logger log_;
  CloseCallback close_callback_;
  ConnectionCallback received_message_callback_;
  RateLimiter outbound_rate_limiter_;
  RateLimiter inbound_rate_limiter_;
  ClassForType class_for_type_;
  bool is_outbound_;
  boost::asio::any_io_executor executor_;
  MessageQueue incoming_queue_;
  MessageQueue outgoing_queue_;
  AsyncSignal dispatch_room_;
  // Request tasks by a number of their own (the connection's count of them).
  std::unordered_map<std::uint64_t, util::Task<void>> api_tasks_;
  std::set<std::uint64_t> execute_tasks_;
  std::uint64_t next_task_id_ = 0;
  double creation_time_;
  double creation_monotonic_time_;
  std::optional<double> last_message_monotonic_time_;
  std::int64_t bytes_read_ = 0;
  std::int64_t bytes_written_ = 0;
  double last_message_time_ = 0;
  std::optional<qvrx_rs::uint16> peer_server_port_;
  std::string peer_node_id_;
  std::int64_t peer_int_id_ = 0;
  util::Task<void> inbound_task_;
  util::Task<void> incoming_message_task_;
  util::Task<void> outbound_task_;
  AsyncEvent close_event_;
  std::optional<SessionCloser> session_;
  std::map<std::uint16_t, std::shared_ptr<PendingRequest>> pending_requests_;
  bool closed_ = false;
  bool sender_ended_ = false;
  std::optional<protocols::NodeType> connection_type_;
  qvrx_rs::uint16 request_nonce_;
  std::vector<protocols::Capability> peer_capabilities_;
  std::string version_;
  VersionValue protocol_version_;
  std::map<protocols::ProtocolMessageTypes, double> log_rate_limit_last_time_;
  ConnectionTimings timings_;
  ConnectionClocks clocks_;
  std::shared_ptr<RateLimitedLog> outgoing_bound_close_log_;
  std::shared_ptr<RateLimitedLog> close_failure_log_;    // may be null
  std::shared_ptr<RateLimitedLog> websocket_error_log_;  // may be null
  std::shared_ptr<RateLimitedLog> version_mismatch_log_;  // may be null
  // The time limits of the running handlers (not those of execute_task).
  HandlerWatchdog handler_watchdog_;
};

// ---- call_api -----------------------------------------------------------------

template <auto Method, class Reply, util::Streamable Record>
boost::asio::awaitable<std::optional<PeerConnection::ApiReply<Reply>>> PeerConnection::call_api(
    const Record& message, std::chrono::milliseconds timeout) {
  if (!connection_type_) throw ruvo::ValueError(std::string(log_text::kHandshakeNotDone));
  const ApiRequest& peer_entry = ApiMetadata::from_bound_method<Method>();
  auto reply = co_await call_api_raw(peer_entry, util::to_bytes(message), timeout);
  if (!reply) co_return std::nullopt;
  const auto received = protocols::message_type_from_value_or_throw(reply->type.value());
  if (received == protocols::ProtocolMessageTypes::error)
    co_return ApiReply<Reply>(decode_peer_record<protocols::Error>(reply->data, "error"));
  const ApiRequest& own = own_entry_for(received);
  if (own.message_class != std::type_index(typeid(Reply)))
    throw ruvo::TypeError("the reply " + protocols::to_string(received) + " carries " + own.message_class_name);
  co_return ApiReply<Reply>(decode_peer_record<Reply>(reply->data, protocols::message_type_name(received)));
}

}  // namespace ruvo::server
