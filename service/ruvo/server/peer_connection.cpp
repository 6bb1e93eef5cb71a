/*
 * Runs one WebSocket link to a peer until it is released. After record_peer has stored the
 * handshake, three tasks share the work: one reads frames, one starts a handler task for each
 * queued message, one writes the outgoing queue. A frame whose id belongs to a waiting request
 * completes that request; other frames go to a handler, whose answer is queued under the same id.
 * Serious failures lead to a close, whose release steps run once in a task of their own. The
 * queues and the tables of requests and handlers are shared without locks, so everything must run
 * on the connection's one executor.
 */
#include "ruvo/server/peer_connection.hpp"

#include <cerrno>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/protocols/protocol_state_machine.hpp"
#include "ruvo/protocols/protocol_timing.hpp"
#include "ruvo/server/time_limit.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/network.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
using protocols::Capability;
using protocols::Message;
using protocols::NodeType;
using protocols::ProtocolMessageTypes;
using util::Err;

namespace {

// The trace of a failure: C++ keeps no stack in its exceptions, so the kind,
// the text and the chain of nested causes stand in for it.
std::string trace_of(const std::exception& error) {
  std::string out = util::short_kind_name(error) + ": " + error.what();
  try {
    // Does nothing for an exception without a nested cause, so the recursion ends at the innermost
    // one. An error A caused by B gives A's line, then "Caused by: " and B's. A cause that is no
    // std::exception adds nothing.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    out += "\nCaused by: " + trace_of(cause);
  } catch (...) {
  }
  return out;
}

// Names a received frame by the message type of its first byte, for the
// text of a frame that is no message.
std::string frame_context(const ruvo::Bytes& data) {
  if (data.empty()) return "an empty frame";
  const auto type = protocols::message_type_from_value(data[0]);
  // A byte that stands for no known type is given as its number, so the text still tells frames
  // apart.
  return "a frame of message type " +
         (type ? std::string(protocols::message_type_name(*type)) : std::to_string(data[0]));
}

// The fields before a message's payload, when `bytes` starts with them:
// type, id, the payload length they announce, and their own size.
struct MessageHead {
  qvrx_rs::uint8 type;
  std::optional<qvrx_rs::uint16> id;
  std::uint32_t payload_length = 0;
  std::size_t size = 0;
};

std::optional<MessageHead> read_message_head(ruvo::ByteView bytes) {
  // Whatever the parsers throw becomes nullopt, so callers get one answer for bytes that hold no
  // head.
  try {
    util::ByteReader reader{bytes};
    auto type = util::parse<qvrx_rs::uint8>(reader);
    auto id = util::parse<std::optional<qvrx_rs::uint16>>(reader);
    const std::uint32_t length = util::parse_uint32(reader).value();
    return MessageHead{type, id, length, reader.tell()};
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The head of a well-formed frame: one whose announced length is the rest.
std::optional<MessageHead> well_formed_head(ruvo::ByteView frame) {
  auto head = read_message_head(frame);
  // The subtraction cannot wrap, because the head was read from this same frame. A frame of 10
  // bytes with a head of 7 is well formed only when it announces a payload of 3.
  if (head && head->payload_length == frame.size() - head->size) return head;
  return std::nullopt;
}

// The size of a well-formed frame's fields before the payload (type, id,
// payload length), or 0 when the frame is no well-formed message. Given to
// the transport, so that the payload arrives in a buffer of its own.
std::size_t message_head_size(ruvo::ByteView frame) {
  const auto head = well_formed_head(frame);
  return head ? head->size : 0;
}

// The Message a frame holds (`head` then `payload`, as the transport split
// it). A well-formed frame keeps its payload's buffer (large payloads are not
// copied into a new one); any other goes through the full decoder, whose
// error says what is wrong.
Message take_message(ruvo::Bytes head, ruvo::Bytes payload) {
  if (head.empty()) {
    // Came whole: the payload is moved to the front of its own buffer.
    const auto fields = well_formed_head(payload);
    // The frame is still untouched here, so the decoder's error describes the bytes as they came.
    if (!fields) return decode_peer_record<Message>(payload, frame_context(payload));
    payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(fields->size));
    return Message{fields->type, fields->id, std::move(payload)};
  }
  const auto fields = read_message_head(head);
  // Three things must hold before the payload's buffer is taken over as it is: the head parses, it
  // uses up exactly its own bytes, and it announces the payload's real size. An announced 100 with
  // 99 bytes present goes to the whole-frame path.
  if (!fields || fields->size != head.size() || fields->payload_length != payload.size()) {
    // Not split at a message's head after all: judge the whole frame.
    head.insert(head.end(), payload.begin(), payload.end());
    // The second call has an empty head and takes the first branch, so the recursion is one level
    // deep at most.
    return take_message({}, std::move(head));
  }
  return Message{fields->type, fields->id, std::move(payload)};
}

// A broken pipe, a reset connection, a time-out or an unreachable host (also
// as the cause of another error): the ordinary ways a link dies.
bool is_expected_network_error(const std::exception& error) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    const auto code = system->code();
    // Comparing with asio's constants compares the error category as well. The last test looks at
    // the number alone, so EHOSTUNREACH counts in whatever category it arrives.
    if (code == asio::error::broken_pipe || code == asio::error::connection_reset ||
        code == asio::error::timed_out || code == asio::error::host_unreachable ||
        code == boost::system::errc::timed_out || code.value() == EHOSTUNREACH)
      return true;
  }
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return is_expected_network_error(cause);
  } catch (...) {
  }
  return false;
}

// Debug lines are written for every message; their text is built only when
// the logger would keep it.
bool debug_on(const Logger& log) { return log->should_log(spdlog::level::debug); }

std::string lower(std::string_view text) {
  std::string out(text);
  // Goes through unsigned char because tolower is undefined for negative values other than EOF,
  // and a plain char may be negative.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string capabilities_text(const std::vector<Capability>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += "<Capability." + std::string(protocols::capability_name(list[i])) + ": " +
           std::to_string(protocols::capability_value(list[i])) + ">";
  }
  return out + "]";
}

}  // namespace

// The lowest protocol version whose peers are sent error records; wrapped_coroutine compares the
// peer's version with it. The text is parsed once, at the first call.
const VersionValue& error_response_version() {
  static const VersionValue version = VersionValue::parse("0.0.35");
  return version;
}

// Seconds from an unspecified start. Only the difference of two readings means anything, and a
// change of the system's date does not disturb it.
double system_monotonic_clock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::map<ProtocolMessageTypes, double> create_default_last_message_time_dict() {
  std::map<ProtocolMessageTypes, double> out;
  // Minus infinity makes the first refusal of each type look infinitely long ago, so send_counted
  // logs it whatever the quiet period is.
  for (auto type : protocols::all_message_types()) out.emplace(type, -std::numeric_limits<double>::infinity());
  return out;
}

// The outcome of the one close that releases the connection.
struct PeerConnection::CloseWork {
  explicit CloseWork(const asio::any_io_executor& executor) : done(executor) {}
  AsyncEvent done;
  std::exception_ptr error;
};

// ---- Creation -------------------------------------------------------------------

namespace {
// Called from the constructor's initializer list, so a throw here means that no connection object
// comes into being.
PeerAddress require_peer_address(const PeerConnection::Settings& settings) {
  if (!settings.ws) throw ruvo::AssertionFailure();
  auto address = settings.ws->peer_address();
  if (!address) throw ruvo::ValueError("Was not able to get peername for " + settings.peer_id);
  return *address;
}
}  // namespace

// Members are initialized in the order in which the class declares them, not in the order written
// here. That order has to keep ws_ before executor_, executor_ before the queues and events built
// on it, every reader of settings.clocks before clocks_ moves it away, and clocks_ before the
// fallback log that uses its monotonic clock.
PeerConnection::PeerConnection(Settings settings)
    : ws_(settings.ws),
      api_(settings.api),
      local_type_(settings.local_type),
      local_port_(settings.server_port),
      local_capabilities_for_handshake_(settings.local_capabilities_for_handshake),
      local_capabilities_(protocols::known_active_capabilities(settings.local_capabilities_for_handshake)),
      peer_info_([&] {
        const PeerAddress address = require_peer_address(settings);
        return types::PeerInfo(address.host, address.port);
      }()),
      log_(settings.log ? settings.log : ruvo::get_logger("ruvo.server.ws_connection")),
      close_callback_(std::move(settings.close_callback)),
      received_message_callback_(std::move(settings.received_message_callback)),
      outbound_rate_limiter_(false, 60, settings.outbound_rate_limit_percent, settings.clocks.wall),
      inbound_rate_limiter_(true, 60, settings.inbound_rate_limit_percent, settings.clocks.wall),
      class_for_type_(std::move(settings.class_for_type)),
      is_outbound_(settings.is_outbound),
      executor_(ws_->get_executor()),
      incoming_queue_(executor_),
      outgoing_queue_(executor_),
      dispatch_room_(executor_),
      creation_time_(settings.clocks.wall()),
      creation_monotonic_time_(settings.clocks.monotonic()),
      close_event_(executor_),
      session_(std::move(settings.session)),
      request_nonce_(settings.is_outbound ? 0 : 32768),
      log_rate_limit_last_time_(create_default_last_message_time_dict()),
      timings_(settings.timings),
      clocks_(std::move(settings.clocks)),
      outgoing_bound_close_log_(settings.outgoing_bound_close_log
                                    ? std::move(settings.outgoing_bound_close_log)
                                    : std::make_shared<RateLimitedLog>(RateLimitedLog::kDefaultIntervalSeconds,
                                                                       clocks_.monotonic)),
      close_failure_log_(std::move(settings.close_failure_log)),
      websocket_error_log_(std::move(settings.websocket_error_log)),
      version_mismatch_log_(std::move(settings.version_mismatch_log)),
      handler_watchdog_(executor_, timings_.handler_time_limit, [this](std::uint64_t task_id) {
        // Past its limit a handler is cancelled; its request task reports
        // the time-out and answers nothing.
        auto task = api_tasks_.find(task_id);
        // A handler that has just finished has taken its entry out already, so the lookup may find
        // nothing.
        if (task != api_tasks_.end()) task->second.cancel();
      }) {
  // The initializers store the pointer without using it, so testing it here is early enough.
  if (api_ == nullptr) throw ruvo::ValueError("a connection needs its API object");
  // From here on the transport can deliver a binary frame as head and payload, the two parts that
  // take_message puts together.
  ws_->split_binary_frames(&message_head_size);
}

PeerConnection::~PeerConnection() = default;

// ---- Queries --------------------------------------------------------------------

std::string PeerConnection::get_tls_version() const {
  auto version = ws_->tls_version();
  return version ? *version : std::string("unknown");
}

std::optional<types::PeerInfo> PeerConnection::get_peer_info() const {
  auto address = ws_->peer_address();
  if (!address) return std::nullopt;
  // The remote port of an accepted connection is usually a passing one, so the server port
  // recorded from the handshake is preferred. Until record_peer has run, the port seen at creation
  // serves instead.
  const std::int64_t port = peer_server_port_ ? peer_server_port_->value() : peer_info_.port().value();
  return types::PeerInfo(address->host, port);
}

types::PeerInfo PeerConnection::get_peer_logging() const {
  if (auto info = get_peer_info()) return *info;
  // The socket may no longer give an address once the link is gone. The one saved at creation then
  // stands in, so that log lines can still name the peer.
  return types::PeerInfo(peer_info_.ip(), (peer_server_port_ ? *peer_server_port_ : peer_info_.port()).value());
}

bool PeerConnection::has_capability(Capability capability) const {
  return protocols::has_capability(peer_capabilities_, capability);
}

std::string PeerConnection::text() const {
  auto optional_int = [](const auto& v) { return v ? std::to_string(v->value()) : std::string("None"); };
  std::string out(type_name());
  out += "(local_type=" + std::string(protocols::node_type_name(local_type_));
  out += ", local_port=" + (local_port_ ? std::to_string(*local_port_) : std::string("None"));
  out += ", local_capabilities=" + capabilities_text(local_capabilities_);
  out += ", peer_info=" + peer_info_.repr();
  out += ", outbound_rate_limiter=" + outbound_rate_limiter_.text();
  out += ", inbound_rate_limiter=" + inbound_rate_limiter_.text();
  out += std::string(", is_outbound=") + (is_outbound_ ? "True" : "False");
  out += ", creation_time=" + real_text(creation_time_);
  out += ", bytes_read=" + std::to_string(bytes_read_);
  out += ", bytes_written=" + std::to_string(bytes_written_);
  out += ", last_message_time=" + real_text(last_message_time_);
  out += ", peer_server_port=" + optional_int(peer_server_port_);
  out += ", peer_node_id='" + peer_node_id_ + "'";
  out += ", peer_int_id=" + std::to_string(peer_int_id_);
  out += std::string(", closed=") + (closed_ ? "True" : "False");
  out += ", connection_type=" +
         (connection_type_ ? std::string(protocols::node_type_name(*connection_type_)) : std::string("None"));
  out += ", request_nonce=" + std::to_string(request_nonce_.value());
  out += ", peer_capabilities=" + capabilities_text(peer_capabilities_);
  out += ", version='" + version_ + "'";
  out += ", protocol_version=" + protocol_version_.text() + ")";
  return out;
}

std::string PeerConnection::peer_kind_text() const {
  return connection_type_ ? lower(protocols::node_type_name(*connection_type_)) : std::string();
}

std::string PeerConnection::server_port_text() const {
  return peer_server_port_ ? std::to_string(peer_server_port_->value()) : std::string("None");
}

// ---- Closing --------------------------------------------------------------------

asio::awaitable<void> PeerConnection::close(std::int64_t ban_time, std::uint16_t ws_close_code,
                                            std::optional<Err> error) {
  // Keeps the connection alive over the waits below, even when the caller held the last reference.
  auto self = shared_from_this();
  // A repeated close releases nothing, but its ban time still goes to the owner's callback, with a
  // flag saying that the connection was closed already.
  if (closed_) {
    co_await report_closed(ban_time, true);
    close_event_.set();
    co_return;
  }
  // Set before the first suspension, so that a close arriving from now on takes the branch above
  // and the release steps run once.
  closed_ = true;
  auto work = std::make_shared<CloseWork>(executor_);
  // The release has a task of its own because cancel_tasks may cancel the very handler that called
  // close, and the remaining steps must not stop with it. Passing self keeps the object alive
  // until they are done.
  util::create_referenced_task(executor_, close_steps(self, ban_time, ws_close_code, error, work),
                               std::string("close connection"), true);
  // The caller sees the close through even when close cancels the caller's
  // own task (a request handler closing its connection).
  co_await work->done.wait_shielded();
  if (work->error) std::rethrow_exception(work->error);
}

asio::awaitable<void> PeerConnection::close_steps(std::shared_ptr<PeerConnection> self, std::int64_t ban_time,
                                                  std::uint16_t ws_close_code, std::optional<Err> error,
                                                  std::shared_ptr<CloseWork> work) {
  util::task_timing::TimedCoroutineFrame timed;
  (void)self;
  // The error's number travels to the peer as the close reason; without an error the reason is
  // empty.
  const std::string reason = error ? std::to_string(util::err_value(*error)) : std::string();
  // The loops are cancelled before the socket is closed, so that they do not take our own close
  // for a failure of the link. Before start_tasks the handles are empty, and a close during the
  // handshake skips them.
  if (inbound_task_) inbound_task_.cancel();
  if (incoming_message_task_) incoming_message_task_.cancel();
  if (outbound_task_) outbound_task_.cancel();

  // Every release step runs, whatever an earlier one did; the first failure
  // goes to the caller after the owner has been told.
  std::exception_ptr first_error;
  // Logs each failure it is given but keeps only the first for the caller. A failed socket close
  // followed by a failed session close gives two log lines and one exception.
  auto note_failure = [&](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log_paced(close_failure_log_.get(), log_, spdlog::level::warn, "{}",
                log_text::exception_closing_socket(trace_of(e)));
    } catch (...) {
      log_paced(close_failure_log_.get(), log_, spdlog::level::warn, "{}",
                log_text::exception_closing_socket("unknown error"));
    }
    if (!first_error) first_error = failure;
  };

  if (ws_ && !ws_->closed()) {
    std::exception_ptr failure;
    try {
      co_await ws_->close(ws_close_code, reason);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) note_failure(failure);
  }
  if (session_) {
    std::exception_ptr failure;
    try {
      co_await (*session_)();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) note_failure(failure);
  }
  // Waiting requests are woken rather than cancelled: each finds no reply in its entry, and
  // send_request returns nullopt to its caller.
  cancel_pending_requests();
  cancel_tasks();
  // The cancelled handlers need no limit any more (execute_task ones never
  // had one).
  handler_watchdog_.stop();

  // The owner is told only here, after the socket, the session, the waiting requests and the
  // handlers have had their turn, so its callback finds the release steps done.
  co_await report_closed(ban_time, false);
  close_event_.set();
  // Must precede done.set(), because the caller woken by it reads the error.
  work->error = first_error;
  work->done.set();
}

// Passes what the owner's callback throws to the logging guard with consume set, apart from the
// release failures: close reports to its caller only what the socket or the session threw.
asio::awaitable<void> PeerConnection::report_closed(std::int64_t ban_time, bool closed_connection) {
  std::exception_ptr failure;
  try {
    if (closed_connection) log_->debug(log_text::closing_already_closed(peer_info_.host()));
    if (close_callback_) co_await close_callback_(*this, ban_time, closed_connection);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    util::LogExceptionsOptions options;
    options.consume = true;
    util::handle_guarded_error<>(log_, failure, options);
  }
}

asio::awaitable<void> PeerConnection::wait_until_closed() { co_await close_event_.wait(); }

// Waits for the close to end, so the connection is already down when call_api_raw goes on to throw
// its own error.
asio::awaitable<void> PeerConnection::ban_peer_bad_protocol(std::string log_err_msg) {
  const std::int64_t ban_time = protocols::INTERNAL_PROTOCOL_ERROR_BAN_SECONDS;
  log_->error(log_text::banning_peer(ban_time, peer_info_.host(), log_err_msg));
  co_await close(ban_time, kCloseProtocolError, Err::INVALID_PROTOCOL_MESSAGE);
}

void PeerConnection::cancel_pending_requests() {
  for (auto& [id, pending] : pending_requests_) {
    try {
      // The event without a reply is how a waiter learns that the connection is gone. The entries
      // stay in the map during this loop; each waiter takes out its own when it ends.
      pending->event.set();
    } catch (const std::exception& e) {
      log_->error(log_text::failed_setting_event(id, e.what(), trace_of(e)));
    }
  }
}

void PeerConnection::cancel_tasks() {
  // Works on a copy, because a cancelled task erases its entry from api_tasks_ as it ends, which
  // would invalidate an iterator over the map itself.
  auto snapshot = api_tasks_;
  for (auto& [task_id, task] : snapshot) {
    // Handlers marked execute_task are left to run to their own end, even though the connection is
    // closing.
    if (execute_tasks_.count(task_id) != 0) continue;
    task.cancel();
  }
}

// Begins a close without waiting for it, for plain functions such as queue_for_sending and for the
// loops, which the close itself cancels. closed_ may still be false when this returns, so callers
// must not count on it. Starting several closes does no harm, since close lets only the first one
// release anything.
void PeerConnection::start_close(std::int64_t ban_time, std::uint16_t ws_close_code, std::optional<Err> error) {
  util::create_referenced_task(executor_, close_and_wait(shared_from_this(), ban_time, ws_close_code, error),
                               std::string("close connection"), true);
}

asio::awaitable<void> PeerConnection::close_and_wait(std::shared_ptr<PeerConnection> self, std::int64_t ban_time,
                                                     std::uint16_t ws_close_code, std::optional<Err> error) {
  (void)self;
  std::exception_ptr failure;
  try {
    co_await close(ban_time, ws_close_code, error);
  } catch (...) {
    failure = std::current_exception();
  }
  // Close has logged its failure already; cancellation is the task's own end.
  (void)failure;
}

asio::awaitable<void> PeerConnection::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor_, duration);
  // A cancelled wait throws, so the steps a caller has after its sleep do not run.
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- Sending --------------------------------------------------------------------

asio::awaitable<bool> PeerConnection::send_message(Message message) {
  // True means queued, not sent: the outbound task writes the message later, and the rate limiter
  // may still hold it back or drop it.
  co_return queue_for_sending(std::move(message));
}

bool PeerConnection::queue_for_sending(Message message) {
  // A socket that has gone sends nothing more, even before its close has
  // run: the caller must not count this message as sent.
  if (closed_ || sender_ended_ || ws_->closed()) return false;
  // Counted: what is queued and what our own rate limit holds back.
  const std::size_t waiting = outgoing_queue_.bytes() + message.data.size();
  // The new message is part of the sum. With a limit of 1000 and 900 bytes waiting, a payload of
  // 100 still fits and one of 101 closes the connection; a payload above the limit does so even
  // when nothing waits.
  if (waiting > timings_.max_outgoing_queue_bytes) {
    // A peer that does not read what we send, or asks for more than our
    // limit lets out, must not grow our memory. Every reply until the close
    // has begun comes here again: the line is paced.
    outgoing_bound_close_log_->log(log_, spdlog::level::warn, "Closing connection to {}: {} bytes wait to be sent",
                                   peer_info_.host(), waiting);
    start_close();
    return false;
  }
  outgoing_queue_.push(std::move(message));
  return true;
}

// Goes straight to the writer and so overtakes whatever is queued. A socket failure reaches the
// caller as an exception, but a message that the limiter drops or postpones returns normally.
asio::awaitable<void> PeerConnection::send_now(Message message) {
  // Counted like a queued message, should the limiter hold it back.
  co_await send_counted(outgoing_queue_.count(std::move(message)));
}

// Encodes the head, asks the outbound limiter and writes. It also returns normally when the
// message was dropped or handed to a retry, so a return does not prove that anything was sent.
asio::awaitable<void> PeerConnection::send_counted(CountedMessage item) {
  util::task_timing::TimedCoroutineFrame timed;
  const Message& message = item.message;
  // The encoded fields before the payload; the payload itself is sent from
  // where it is.
  util::ByteWriter head;
  util::stream(message.type, head);
  util::stream(message.id, head);
  // The 4 stands for the payload length field, which is appended only after the size check.
  const std::size_t size = head.size() + 4 + message.data.size();
  // The shift is done in 64 bits so that it stays valid for a length field of 4 bytes: the limit
  // is then 4294967296, one more than 32 bits can hold. The check comes first because the next
  // line narrows the payload size to a uint32.
  if (size >= (std::uint64_t{1} << (8 * LENGTH_BYTES))) throw ruvo::ValueError("");
  util::write_uint32(head, qvrx_rs::uint32(message.data.size()));
  auto type_name = [&message] { return protocols::message_type_text(message); };

  if (auto refusal = outbound_rate_limiter_.check(message, local_capabilities_, peer_capabilities_)) {
    const std::string host = peer_info_.host();
    // A refusal does not stop a message to our own machine: this branch only logs and then falls
    // through to the write below.
    if (util::is_localhost(host)) {
      if (debug_on(log_)) log_->debug(log_text::not_rate_limiting_ourselves(type_name(), host));
    } else {
      const auto type = protocols::message_type_from_value_or_throw(message.type.value());
      if (refusal->never_passes) {
        // Its payload alone is over a limit: retrying would loop forever.
        log_->warn(log_text::dropping_message_that_never_fits(type_name(), message.data.size(), host, refusal->text));
        co_return;
      }
      // A reference into the table, so that the assignment below updates it. The old value is
      // copied first, since the quiet period is measured from it.
      double& last = log_rate_limit_last_time_[type];
      const double previous = last;
      const double now = clocks_.monotonic();
      const bool log_now = now - previous >= timings_.self_limit_log_quiet_seconds;
      // With a quiet period of 60 seconds and refusals at 0, 30 and 70, lines appear at 0 and 70.
      // When every refusal is stamped, the one at 30 restarts the period and the one at 70 stays
      // silent.
      if (log_now || timings_.stamp_every_self_limit_refusal) last = now;
      if (log_now) {
        log_->info(log_text::rate_limiting_ourselves(type_name(), message.data.size(), host, refusal->text));
      }
      // A refused respond_peers is given up, and its bytes leave the count when item is destroyed.
      // Other types move into the retry task; message refers into item, so nothing may read it
      // after that move.
      if (type != ProtocolMessageTypes::respond_peers) {
        // Held back, it still counts toward the outgoing bound.
        util::create_referenced_task(executor_, wait_and_retry(shared_from_this(), std::move(item)),
                                     std::string("retry rate limited message"), true);
      }
      co_return;
    }
  }

  // Written now: from here the bytes are the socket's, no longer waiting.
  item.share.release();
  // The payload stays in item, which lives in this coroutine's frame until the write has ended, so
  // the transport can read it in place.
  co_await ws_->send_binary_parts(head.take(), message.data);
  if (debug_on(log_)) log_->debug(log_text::sent_message(type_name(), peer_info_.host(), peer_node_id_));
  // Counted after the write, so a send that throws adds nothing. The total covers head and
  // payload.
  bytes_written_ += static_cast<std::int64_t>(size);
}

// After the delay the message joins the back of the queue, so messages queued in the meantime go
// out before it. It then passes the limiter afresh and may be held back again, as often as it
// takes.
asio::awaitable<void> PeerConnection::wait_and_retry(std::shared_ptr<PeerConnection> self, CountedMessage msg) {
  (void)self;
  std::exception_ptr failure;
  try {
    co_await sleep(timings_.retry_delay);
    // A closed connection, or one whose sender has ended, sends nothing more;
    // keeping the message would only hold memory. Queued again it stays
    // counted once: it has counted since it was first queued.
    if (!closed_ && !sender_ended_) outgoing_queue_.push(std::move(msg));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is an ordinary end and leaves no line; other failures are logged at debug level
  // and go no further.
  if (!failure || util::is_cancellation(failure)) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_->debug(log_text::retry_failed(e.what()));
  } catch (...) {
    log_->debug(log_text::retry_failed("unknown error"));
  }
}

// Finishes one write before it takes the next message, so writes from the queue do not overlap. A
// failure other than cancellation ends sending for good and closes the connection.
asio::awaitable<void> PeerConnection::outbound_handler(std::shared_ptr<PeerConnection> self) {
  util::task_timing::TimedCoroutineFrame timed;
  (void)self;
  std::exception_ptr failure;
  try {
    while (!closed_) {
      CountedMessage item = co_await outgoing_queue_.pop_counted();
      co_await send_counted(std::move(item));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || util::is_cancellation(failure)) co_return;
  // Set before the close is started, so that queue_for_sending and wait_and_retry stop accepting
  // messages that nothing would write.
  sender_ended_ = true;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The ordinary death of a link is worth a warning without a trace; anything else is logged as
    // an error with its chain of causes.
    if (is_expected_network_error(e)) {
      log_->warn(log_text::send_loop_expected_error(e.what(), peer_info_.host()));
    } else {
      const std::string trace = trace_of(e);
      log_->error(log_text::send_loop_error(e.what(), peer_info_.host()));
      log_->error(log_text::exception_stack(trace));
    }
  } catch (...) {
    log_->error(log_text::send_loop_error("unknown error", peer_info_.host()));
  }
  // Nothing would send any more: end the connection so the owner reconnects.
  if (!closed_) start_close();
}

// ---- Receiving ------------------------------------------------------------------

asio::awaitable<std::optional<Message>> PeerConnection::read_one_message() {
  util::task_timing::TimedCoroutineFrame timed;
  WsItem item = co_await ws_->receive();
  const std::uint16_t port = peer_info_.port().value();
  // Only a binary frame goes on past the switch. The other kinds end in nullopt, which makes
  // inbound_handler test closed_ again before it reads on.
  switch (item.kind) {
    case WsItemKind::closing:
      log_->debug(log_text::closing_connection_to(peer_kind_text(), peer_info_.host(), server_port_text(), port));
      start_close();
      // Gives the close just started time to set closed_ and cancel this task. Without the pause
      // the loop could go straight back to a socket that has ended and start one close after
      // another.
      co_await sleep(timings_.close_grace);
      co_return std::nullopt;
    case WsItemKind::close:
      log_->debug(log_text::peer_closed_connection(peer_kind_text(), peer_info_.host(), server_port_text(), port));
      start_close();
      co_await sleep(timings_.close_grace);
      co_return std::nullopt;
    case WsItemKind::closed:
      // With closed_ set, our own close ended the socket, and there is nothing left to start.
      if (closed_) co_return std::nullopt;
      start_close();
      co_await sleep(timings_.close_grace);
      co_return std::nullopt;
    case WsItemKind::error:
      log_paced(websocket_error_log_.get(), log_, spdlog::level::err, "{}", log_text::websocket_error(to_string(item)));
      // An oversized message is the peer's doing and brings the rate limiter's ban; other socket
      // errors close with the default arguments.
      if (item.close_code == kCloseMessageTooBig)
        start_close(protocols::RATE_LIMITER_BAN_SECONDS);
      else
        start_close();
      co_await sleep(timings_.close_grace);
      co_return std::nullopt;
    case WsItemKind::text:
      log_->error(log_text::unexpected_websocket_item(to_string(item)));
      start_close();
      co_await sleep(timings_.close_grace);
      co_return std::nullopt;
    case WsItemKind::binary:
      break;
  }

  // Comes before the decoding because the next line moves both buffers away. The bytes of a
  // malformed or refused frame are therefore counted too.
  bytes_read_ += static_cast<std::int64_t>(item.head.size() + item.data.size());
  Message message = take_message(std::move(item.head), std::move(item.data));
  last_message_time_ = clocks_.wall();
  last_message_monotonic_time_ = clocks_.monotonic();
  auto refusal = inbound_rate_limiter_.process_msg_and_check(message, local_capabilities_, peer_capabilities_);
  if (!refusal) co_return message;
  const std::string host = peer_info_.host();
  // Only a full node cuts off a peer that goes over the limit, and not one on localhost. In the
  // remaining cases the excess is noted at debug level and the message is delivered as usual.
  if (local_type_ == NodeType::FULL_NODE && !util::is_localhost(host)) {
    log_->error(log_text::peer_rate_limited_disconnect(host, protocols::message_type_text(message), *refusal));
    start_close(protocols::RATE_LIMITER_BAN_SECONDS);
    co_await sleep(timings_.close_grace);
    co_return std::nullopt;
  }
  if (debug_on(log_))
    log_->debug(log_text::peer_surpassed_rate_limit(host, protocols::message_type_text(message), port));
  co_return message;
}

asio::awaitable<void> PeerConnection::inbound_handler(std::shared_ptr<PeerConnection> self) {
  util::task_timing::TimedCoroutineFrame timed;
  (void)self;
  std::exception_ptr failure;
  try {
    while (!closed_) {
      auto message = co_await read_one_message();
      if (!message) continue;
      // Replies are matched by id alone and bypass the incoming queue. A handler that awaits a
      // reply from this peer would otherwise be stuck when the queue is full or its reply lies
      // behind messages that need a free handler place. An id that no request waits for is passed
      // on like a new message.
      if (message->id) {
        auto pending = pending_requests_.find(message->id->value());
        if (pending != pending_requests_.end()) {
          // Stored before the event is set, because send_request looks for the reply when it
          // wakes.
          pending->second->reply = std::move(*message);
          pending->second->event.set();
          continue;
        }
      }
      // Back-pressure: no more reading while the dispatch is this far behind.
      while (!incoming_room_for(*message) && !closed_) co_await dispatch_room_.wait();
      incoming_queue_.push(std::move(*message));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A cancellation comes from a close that is already under way, so no new one is started here.
  if (util::is_cancellation(failure)) {
    log_->debug(std::string(log_text::kInboundHandlerCancelled));
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    const std::string trace = trace_of(e);
    log_->error(log_text::exception_plain(e.what()));
    log_->error(log_text::exception_stack(trace));
  } catch (...) {
    log_->error(log_text::exception_plain("unknown error"));
  }
  // A frame that is no message breaks the protocol; nothing more is read, so
  // the connection ends here.
  if (!closed_) start_close(0, kCloseProtocolError, Err::INVALID_PROTOCOL_MESSAGE);
}

// An empty queue accepts a message of whatever size, since a payload above the byte limit would
// otherwise wait forever. After that both limits apply: with at most 10 messages and 1000 bytes, 9
// messages of 900 bytes in all leave room for one more of up to 100.
bool PeerConnection::incoming_room_for(const Message& message) const {
  if (incoming_queue_.empty()) return true;
  return incoming_queue_.size() < timings_.max_incoming_queue &&
         incoming_queue_.bytes() + message.data.size() <= timings_.max_incoming_queue_bytes;
}

// ---- Dispatch -------------------------------------------------------------------

asio::awaitable<void> PeerConnection::incoming_message_handler(std::shared_ptr<PeerConnection> self) {
  util::task_timing::TimedCoroutineFrame timed;
  std::exception_ptr failure;
  try {
    // Starts a task for each message and does not wait for it, so handlers overlap and answers may
    // leave in another order than the requests came.
    for (;;) {
      while (api_tasks_.size() >= timings_.max_running_handlers) co_await dispatch_room_.wait();
      // Taken only after a handler place is free. Messages that cannot start yet stay in the
      // queue, where they count toward the limits that make inbound_handler stop reading.
      Message message = co_await incoming_queue_.pop();
      // Wakes the reader, which may be waiting for the place in the queue that this message has
      // just left.
      dispatch_room_.notify();
      const std::uint64_t task_id = next_task_id_++;
      auto task = util::create_referenced_task(executor_, api_call(self, std::move(message), task_id));
      // Stored right after the creation, with no wait in between. api_call erases this entry when
      // it ends, and one stored later than that would occupy a handler place for good.
      api_tasks_[task_id] = std::move(task);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || util::is_cancellation(failure)) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_->error(log_text::loop_failed_closing("dispatch task", e.what()));
  } catch (...) {
    log_->error(log_text::loop_failed_closing("dispatch task", "unknown error"));
  }
  // Without this loop the incoming queue would fill and the reader would stall while the link
  // still looked alive, so its failure ends the connection.
  if (!closed_) start_close();
}

// Takes one message from lookup to answer. wrapped_coroutine has already dealt with the failures a
// handler may raise on purpose; what still arrives here closes the connection with a ban, apart
// from a TimestampError and cancellation.
asio::awaitable<void> PeerConnection::api_call(std::shared_ptr<PeerConnection> self, Message full_message,
                                               std::uint64_t task_id) {
  util::task_timing::TimedCoroutineFrame timed;
  (void)self;
  // Runs on every way out of the request, cancellation included.
  struct Cleanup {
    // Stays valid for the destructor: self is a parameter of the coroutine and is destroyed after
    // its local variables.
    PeerConnection& connection;
    std::uint64_t id;
    ~Cleanup() {
      connection.api_tasks_.erase(id);
      connection.execute_tasks_.erase(id);
      // Follows the erase, so that the dispatcher finds one handler fewer when it wakes and
      // counts.
      connection.dispatch_room_.notify();
    }
  } cleanup{*this, task_id};

  const double start = clocks_.wall();
  std::string type_name;
  std::exception_ptr failure;
  try {
    if (received_message_callback_) co_await received_message_callback_(*this);
    const auto type = protocols::message_type_from_value_or_throw(full_message.type.value());
    if (debug_on(log_))
      log_->debug(log_text::incoming_message(protocols::message_type_name(type), peer_node_id_, peer_info_.host()));

    // An error that answers a waiting request was delivered by its id in inbound_handler. What
    // arrives here is logged and gets no answer.
    if (type == ProtocolMessageTypes::error) {
      const auto error = decode_peer_record<protocols::Error>(full_message.data, protocols::message_type_name(type));
      api_->log()->warn(log_text::api_error_from(util::to_text(error), peer_node_id_, peer_info_.repr()));
      co_return;
    }

    const ApiRequest* entry = api_->metadata().find(type);
    type_name = std::string(protocols::message_type_name(type));
    // A type without a handler is treated as a breach of the protocol: the throw leads to the
    // close and ban at the end.
    if (entry == nullptr) {
      log_->error(log_text::non_existing_function(type_name));
      throw util::ProtocolError(Err::INVALID_PROTOCOL_MESSAGE, {type_name});
    }
    // Not the peer's fault, so the message is dropped without an answer and without a penalty.
    if (!api_->ready()) {
      log_->warn(log_text::api_not_ready(util::to_text(full_message)));
      co_return;
    }

    const bool limited = !entry->execute_task;
    // Such a handler runs without a time limit, and this mark makes cancel_tasks pass it over.
    if (entry->execute_task) execute_tasks_.insert(task_id);
    // Decodes the payload now: a payload that is no record fails here,
    // before the handler runs.
    auto pending = entry->method(*api_, full_message.data, entry->peer_required ? this : nullptr);

    ApiResult result;
    if (limited) {
      // The handler runs in this task; past its limit the watchdog cancels
      // the task, and whatever the handler then returns or throws goes
      // nowhere.
      bool expired = false;
      std::exception_ptr handler_failure;
      {
        auto watch = handler_watchdog_.watch(task_id);
        try {
          result = co_await wrapped_coroutine(std::move(pending));
        } catch (...) {
          handler_failure = std::current_exception();
        }
        // Copied out because the watch ends with this block, while the outcome is needed after it.
        expired = watch.expired();
      }
      // wrapped_coroutine turns a cancellation into an empty result, so a time-out and a closing
      // connection look the same in result. This flag identifies the first, and throw_if_cancelled
      // below brings out the second.
      if (expired) {
        result = std::nullopt;
        log_->error(log_text::handler_timeout(type_name));
      } else {
        if (handler_failure) std::rethrow_exception(handler_failure);
        // A cancelled handler (the connection is closing) ends the task.
        co_await detail::throw_if_cancelled();
      }
    } else {
      result = co_await wrapped_coroutine(std::move(pending));
    }

    const double end = clocks_.wall();
    if (debug_on(log_)) log_->debug(log_text::time_taken(type_name, peer_node_id_, end - start));
    // The answer repeats the request's id, by which the requester finds its waiting entry. A
    // handler without a result sends nothing at all.
    if (result) {
      Message answer{result->type, full_message.id, std::move(result->data)};
      (void)co_await send_message(std::move(answer));
    }
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and the close at the
    // end has to be awaited.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A cancelled request says nothing about the peer, so it ends without a close or a ban.
  if (util::is_cancellation(failure)) std::rethrow_exception(failure);

  std::int64_t ban_time = protocols::API_EXCEPTION_BAN_SECONDS;
  try {
    std::rethrow_exception(failure);
  } catch (const util::TimestampError&) {
    log_->info(std::string(log_text::kTimestampTooFarInFuture));
    // Clearing the failure skips the close below: a timestamp too far ahead costs the peer its
    // answer but not its connection.
    failure = nullptr;
  } catch (const std::exception& e) {
    // Consensus errors have a ban time of their own; every other kind that gets here keeps the one
    // for API exceptions.
    if (dynamic_cast<const util::ConsensusError*>(&e) != nullptr) ban_time = protocols::CONSENSUS_ERROR_BAN_SECONDS;
    if (!closed_) {
      log_->error(log_text::request_failed_closing(e.what(), util::short_kind_name(e), get_peer_logging().repr(),
                                                   trace_of(e)));
    } else {
      log_->debug(log_text::request_failed_while_closing(e.what()));
    }
  }
  // Errors of other kinds (no std::exception) pass on after the close.
  if (!failure) co_return;
  co_await close(ban_time, kCloseProtocolError, Err::UNKNOWN);
}

// Sorts what a handler throws. A cancellation becomes an empty result, an ApiError becomes an
// error record for peers that can read one, and the rest is thrown on to api_call.
asio::awaitable<ApiResult> PeerConnection::wrapped_coroutine(asio::awaitable<ApiResult> pending) {
  std::exception_ptr failure;
  ApiResult result;
  try {
    result = co_await std::move(pending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;
  if (util::is_cancellation(failure)) co_return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const util::ApiError& e) {
    log_->warn(log_text::api_error_from(e.what(), peer_node_id_, peer_info_.repr()));
    // A peer at 0.0.34 gets no reply and one at 0.0.35 gets the record. The failure is cleared in
    // both cases, so an ApiError does not cost the peer its connection.
    if (protocol_version_ >= error_response_version()) {
      protocols::Error record{qvrx_rs::int16(util::err_value(e.code())), e.message(), e.data()};
      result = protocols::make_msg(ProtocolMessageTypes::error, record);
    }
    failure = nullptr;
  } catch (const util::TimestampError&) {
  } catch (const std::exception& e) {
    log_->error(log_text::handler_exception(e.what(), get_peer_logging().repr(), trace_of(e)));
  }
  // Still set for a TimestampError, which is not logged here because api_call has its own case and
  // line for it.
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// ---- Requests -------------------------------------------------------------------

asio::awaitable<std::optional<Message>> PeerConnection::send_request(Message message_no_id,
                                                                     std::chrono::milliseconds timeout) {
  util::task_timing::TimedCoroutineFrame timed;
  // The caller gets the same nullopt for a closed connection, a message that could not be queued
  // and a wait that ended without a reply. Running out of ids throws instead.
  if (closed_) co_return std::nullopt;
  // Declared before remove_own_entry and so destroyed after it: the map that the guard refers to
  // is still there when the entry is taken out.
  auto self = shared_from_this();
  const auto taken = take_request_id();
  if (!taken) {
    // A reply to a waiting request must never reach another one.
    throw ruvo::RuntimeError("No request id is free: " + std::to_string(pending_requests_.size()) +
                             " requests to " + peer_info_.host() + " wait for their replies");
  }
  const std::uint16_t request_id = *taken;

  auto pending = std::make_shared<PendingRequest>(executor_);
  // Registered before the request is queued, so that even the fastest reply finds its entry.
  pending_requests_[request_id] = pending;
  // The entry goes however the wait ends (cancellation included).
  struct RemoveOwnEntry {
    std::map<std::uint16_t, std::shared_ptr<PendingRequest>>& requests;
    std::uint16_t id;
    const std::shared_ptr<PendingRequest>& mine;
    ~RemoveOwnEntry() {
      auto it = requests.find(id);
      // Compares the pointer as well as the id, so the guard removes its own entry and not one
      // that another request has put under the same id.
      if (it != requests.end() && it->second == mine) requests.erase(it);
    }
  } remove_own_entry{pending_requests_, request_id, pending};

  Message request{message_no_id.type, qvrx_rs::uint16(request_id), std::move(message_no_id.data)};
  // The text form of a large request costs far more than sending it: keep a
  // copy only when the time-out line can be written, and render it only then.
  std::optional<Message> kept_for_log;
  if (log_->should_log(spdlog::level::debug)) kept_for_log = request;
  if (!queue_for_sending(std::move(request))) co_return std::nullopt;

  const bool answered = co_await within_time_limit(pending->event.wait(), timeout);
  if (!answered && kept_for_log) log_->debug(log_text::request_timeout(util::to_text(*kept_for_log)));
  // Judged by the reply and not by answered: a close also sets the event, without a reply, and a
  // reply that came in just as the time ran out is still used.
  if (!pending->reply) co_return std::nullopt;
  log_->debug(log_text::reply_received(protocols::message_type_text(*pending->reply), peer_info_.host(),
                                       peer_info_.port().value()));
  co_return std::move(pending->reply);
}

std::optional<std::uint16_t> PeerConnection::take_request_id() {
  // Our half of the id space: 0..32767 when we dialled, 32768..65535 when we
  // accepted; ids still held by waiting requests are passed over.
  const std::uint32_t low = is_outbound_ ? 0 : 32768;
  constexpr std::uint32_t half = 32768;
  // Steps within our half: 32767 is followed by 0 on the dialling side, and 65535 by 32768 on the
  // accepting side. The 32-bit type keeps 65535 + 1 from wrapping to 0 before the comparison.
  const auto next = [&](std::uint32_t id) { return id + 1 == low + half ? low : id + 1; };
  std::uint32_t id = request_nonce_.value();
  // Tries each id of the half once, so the search ends with nullopt when all 32768 are waiting.
  for (std::uint32_t tried = 0; tried < half; ++tried, id = next(id)) {
    if (pending_requests_.count(static_cast<std::uint16_t>(id)) != 0) continue;
    // The next search starts after the id just given out. An id that becomes free is thus not
    // reused at once, and a late reply is unlikely to meet a new request under its old id.
    request_nonce_ = qvrx_rs::uint16(next(id));
    return static_cast<std::uint16_t>(id);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<Message>> PeerConnection::call_api_raw(const ApiRequest& peer_entry,
                                                                     ruvo::Bytes payload,
                                                                     std::chrono::milliseconds timeout) {
  const ProtocolMessageTypes request_type = peer_entry.request_type;
  // connection_type_ is dereferenced without a test, so record_peer must have run before the first
  // call.
  const auto peer_class = class_for_type_.find(*connection_type_);
  if (peer_class == class_for_type_.end() || peer_class->second == nullptr)
    throw ruvo::KeyError("<NodeType." + std::string(protocols::node_type_name(*connection_type_)) + ": " +
                         std::to_string(protocols::node_type_value(*connection_type_)) + ">");
  // Checked before anything is sent: a peer that runs this same dispatch would take a type it has
  // no handler for as a protocol breach and close the connection.
  if (peer_class->second->find(request_type) == nullptr) {
    throw ruvo::AttributeError(log_text::node_type_lacks_method(
        "NodeType." + std::string(protocols::node_type_name(*connection_type_)),
        protocols::message_type_name(request_type)));
  }
  Message request{qvrx_rs::uint8(protocols::message_type_value(request_type)), std::nullopt, std::move(payload)};
  const double start = clocks_.wall();
  auto reply = co_await send_request(std::move(request), timeout);
  log_->debug(log_text::time_for_request(protocols::message_type_name(request_type), get_peer_logging().repr(),
                                         clocks_.wall() - start, !reply));
  // A reply with an empty payload counts as no reply, and its type is not looked at.
  if (!reply || reply->data.empty()) co_return std::nullopt;
  const auto received = protocols::message_type_from_value_or_throw(reply->type.value());
  // An error record is accepted as the answer to any request, so callers must look at the reply's
  // type before they decode its payload. Any other type that does not fit the request gets the
  // peer banned.
  if (received != ProtocolMessageTypes::error && !protocols::message_response_ok(request_type, received)) {
    const std::string text = log_text::invoke_reply_mismatch(protocols::message_type_name(request_type),
                                                             protocols::message_type_name(received));
    co_await ban_peer_bad_protocol(text);
    throw util::ProtocolError(Err::INVALID_PROTOCOL_MESSAGE, {text});
  }
  co_return reply;
}

const ApiRequest& PeerConnection::own_entry_for(ProtocolMessageTypes type) const {
  const auto own_class = class_for_type_.find(local_type_);
  if (own_class == class_for_type_.end() || own_class->second == nullptr)
    throw ruvo::KeyError(std::string(protocols::node_type_name(local_type_)));
  const ApiRequest* entry = own_class->second->find(type);
  if (entry == nullptr) throw ruvo::KeyError(protocols::to_string(type));
  // Found by type first and then looked up again by method key, so the result is the entry filed
  // under the method. The reference points into the class table and is good only as long as that
  // table lives.
  return own_class->second->entry_of_method(entry->method_key);
}

// ---- Handshake support ----------------------------------------------------------

void PeerConnection::record_peer(const PeerHandshake& peer) {
  version_ = peer.software_version;
  protocol_version_ = VersionValue::parse(peer.protocol_version);
  peer_server_port_ = peer.server_port;
  // Throws for an unknown node type. The version, protocol version and server port have been
  // stored by then, while the connection type and capabilities keep their former values.
  connection_type_ = protocols::node_type_from_value_or_throw(peer.node_type);
  peer_capabilities_ = protocols::known_active_capabilities(peer.capabilities);
}

// Each loop gets its own shared pointer, so the connection lives until all three have ended.
// Dropping the outside references does not end it; that takes a close, which cancels the loops.
void PeerConnection::start_tasks() {
  auto self = shared_from_this();
  outbound_task_ = util::create_referenced_task(executor_, outbound_handler(self), std::string("outbound_handler"));
  inbound_task_ = util::create_referenced_task(executor_, inbound_handler(self), std::string("inbound_handler"));
  incoming_message_task_ =
      util::create_referenced_task(executor_, incoming_message_handler(self), std::string("incoming_message_handler"));
}

asio::awaitable<void> PeerConnection::within_handshake_limit(asio::awaitable<void> exchange) {
  // Without a limit, a peer that connects and then says nothing would hold the connection open for
  // good. Running out of time reaches the caller as INVALID_HANDSHAKE.
  const bool finished = co_await within_time_limit(std::move(exchange), timings_.handshake_time_limit);
  if (!finished) throw util::ProtocolError(Err::INVALID_HANDSHAKE);
}

}  // namespace ruvo::server
