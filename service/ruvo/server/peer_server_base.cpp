/*
 * Does the work that peer servers share around their connections: refusing or finishing dials,
 * filling in each connection's settings, periodic clean-up, checking broadcasts and shutting down.
 * For a dial, refuses_dial comes before any traffic, peer_ws_options and fill_connection_settings
 * supply what the socket and the connection need, and finish_dial comes last. The connection table
 * belongs to the derived server and is reached here only through virtual hooks. Shutdown runs in
 * two halves: close_all starts the closes and sets an event, and await_closed waits for that event
 * and then for the closes, within a limit. The paced logs made in the constructor serve the
 * connections throughout and are stopped after those closes.
 */
#include "ruvo/server/peer_server_base.hpp"

#include <cctype>
#include <exception>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/protocols/protocol_state_machine.hpp"
#include "ruvo/server/address_echo.hpp"
#include "ruvo/server/beast_ws_transport.hpp"
#include "ruvo/server/paced_log_timer.hpp"
#include "ruvo/server/peer_dialling.hpp"
#include "ruvo/server/time_limit.hpp"
#include "ruvo/server/web_server.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/network.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
using protocols::NodeType;
using util::Err;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for a negative value, which a plain char above 127
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the pointer by value so that the coroutine's frame keeps the connection alive until its
// close has ended, even if the table drops it meanwhile.
asio::awaitable<void> close_in_background(std::shared_ptr<PeerConnection> connection) {
  co_await connection->close();
}

}  // namespace

// The executor is copied out of `args`, not moved, because the event and the fallback timer
// scheduler still read it further down the list.
PeerServerBase::PeerServerBase(PeerServerArgs&& args, const PeerServerTimings& timings, WallClock wall_clock,
                               RateLimitedLog::Clock monotonic_clock)
    : executor_(args.executor),
      port_(args.port),
      local_type_(args.local_type),
      local_capabilities_for_handshake_(std::move(args.capabilities)),
      ping_interval_(args.ping_interval),
      network_id_(std::move(args.network_id)),
      inbound_rate_limit_percent_(args.inbound_rate_limit_percent),
      outbound_rate_limit_percent_(args.outbound_rate_limit_percent),
      api_(args.api),
      log_(ruvo::get_logger(args.name)),
      class_for_type_(std::move(args.class_for_type)),
      banned_peers_(std::move(wall_clock)),
      shut_down_event_(args.executor),
      address_echo_urls_(std::move(args.address_echo_urls)),
      shared_timings_(timings),
      paced_log_clock_(monotonic_clock ? std::move(monotonic_clock)
                                       : RateLimitedLog::Clock(RateLimitedLog::steady_seconds)),
      paced_log_scheduler_(args.paced_log_scheduler ? std::move(args.paced_log_scheduler)
                                                    : steady_timer_scheduler(args.executor)) {
  // paced_log copies the clock and the scheduler, so these logs can be made only here, once both
  // members are initialised.
  outgoing_bound_close_log_ = paced_log();
  inbound_close_failure_log_ = paced_log();
  inbound_websocket_error_log_ = paced_log();
  inbound_version_mismatch_log_ = paced_log();
  inbound_shutdown_close_log_ = paced_log();
  inbound_banning_log_ = paced_log();
  inbound_localhost_ban_log_ = paced_log();
  log_->info("Service capabilities: {}", capabilities_text(local_capabilities_for_handshake_));
}

PeerServerBase::~PeerServerBase() = default;

std::shared_ptr<RateLimitedLog> PeerServerBase::paced_log() {
  auto log = std::make_shared<RateLimitedLog>(RateLimitedLog::kDefaultIntervalSeconds, paced_log_clock_,
                                              paced_log_scheduler_);
  // Remembered so that close_connections_then_stop_paced_logs can stop it; a log made without this
  // step could leave a timer pending after shutdown.
  paced_logs_.push_back(log);
  return log;
}

// ---- Clean-up -------------------------------------------------------------------------

void PeerServerBase::start_gc_task(std::chrono::milliseconds interval, std::string name) {
  // While a task is held, a second call does nothing, and its interval and name are ignored.
  if (gc_task_) return;
  // The server must already be held by a shared_ptr: inside a constructor weak_from_this gives an
  // empty pointer, and the task would end at its first pass.
  gc_task_ = util::create_referenced_task(
      executor_, garbage_collect_connections_task(weak_from_this(), executor_, interval), std::move(name));
}

asio::awaitable<void> PeerServerBase::garbage_collect_connections_task(std::weak_ptr<PeerServerBase> weak,
                                                                       asio::any_io_executor executor,
                                                                       std::chrono::milliseconds interval) {
  // A weak reference: the task must not keep the server alive on its own.
  asio::steady_timer timer(executor);
  while (true) {
    timer.expires_after(interval);
    // Waiting comes before the first pass, and outside the try, so a cancellation during the wait
    // ends the task directly. No strong reference is held here, since `self` lasts for one turn of
    // the loop, so the server can be destroyed while the timer runs.
    co_await timer.async_wait(asio::use_awaitable);
    auto self = weak.lock();
    if (!self) co_return;
    std::exception_ptr failure;
    try {
      co_await self->collect_garbage_once();
    } catch (...) {
      // Carried out of the handler because co_await is not allowed inside a catch block, and the
      // check below needs one.
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Our own cancellation ends the task; a pass's close of a peer that
    // dropped the socket on our close frame fails with "Operation canceled"
    // as well, and must not.
    if (co_await cancelled_by_us(failure)) std::rethrow_exception(failure);
    // One failing pass must not end the clean-up for good.
    try {
      // Thrown again only to read its text; an exception not derived from std::exception leaves
      // the loop and ends the task.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      self->log_->error("Connection clean-up pass failed: {}", error_stack_text(e));
    }
  }
}

// ---- Dialling ------------------------------------------------------------------------------

bool PeerServerBase::refuses_dial(const types::PeerInfo& target_node) const {
  if (is_duplicate_or_self_connection(target_node)) {
    log_->warn("cannot connect to {}, duplicate/self connection", target_node.host());
    return true;
  }
  // The ban is looked up by host alone, so it refuses the peer on every port.
  if (banned_peers_.is_banned(target_node.host())) {
    log_->warn("Peer {} is still banned, not connecting to it", target_node.host());
    return true;
  }
  return false;
}

BeastWsOptions PeerServerBase::peer_ws_options() const {
  BeastWsOptions options;
  options.max_message_size = max_message_size;
  options.heartbeat = shared_timings_.heartbeat;
  return options;
}

void PeerServerBase::fill_connection_settings(PeerConnection::SharedSettings& settings,
                                              std::shared_ptr<WsTransport> ws, bool is_outbound,
                                              std::int64_t server_port, std::optional<SessionCloser> session) const {
  settings.local_type = local_type_;
  settings.ws = std::move(ws);
  settings.api = api_;
  settings.server_port = server_port;
  settings.log = log_;
  settings.is_outbound = is_outbound;
  settings.inbound_rate_limit_percent = inbound_rate_limit_percent_;
  settings.outbound_rate_limit_percent = outbound_rate_limit_percent_;
  settings.local_capabilities_for_handshake = local_capabilities_for_handshake_;
  settings.class_for_type = class_for_type_;
  settings.session = std::move(session);
  settings.timings = shared_timings_.connection;
  settings.outgoing_bound_close_log = outgoing_bound_close_log_;
  // The log for the outgoing bound is set above for both directions; these three are left
  // untouched for an outbound connection.
  if (!is_outbound) {
    settings.close_failure_log = inbound_close_failure_log_;
    settings.websocket_error_log = inbound_websocket_error_log_;
    settings.version_mismatch_log = inbound_version_mismatch_log_;
  }
}

void PeerServerBase::finish_dial(std::shared_ptr<PeerConnection> connection, const std::string& target_text,
                                 bool is_feeler) {
  // Read before the connection is moved away below. Without a connection type the word is empty
  // and the line shows two spaces before the target.
  const std::string type_word =
      connection->connection_type() ? lower(protocols::node_type_name(*connection->connection_type())) : "";
  if (!is_feeler) {
    log_->info("Connected with {} {}", type_word, target_text);
  } else {
    log_->debug("Successful feeler connection with {} {}", type_word, target_text);
    // This function cannot await, so the close runs as its own task, which takes over the pointer.
    util::create_referenced_task(executor_, close_in_background(std::move(connection)),
                                 std::string("close feeler connection"), true);
  }
}

// ---- Broadcasts -----------------------------------------------------------------------------

asio::awaitable<void> PeerServerBase::validate_broadcast_message_type(const std::vector<protocols::Message>& messages,
                                                                      NodeType node_type) {
  // Keeps the server alive while the coroutine runs. `messages` is only a reference, so the
  // caller's vector must outlive the await.
  auto self = shared_from_this();
  (void)node_type;  // our own mistake: no peer of the type is closed for it
  for (const protocols::Message& message : messages) {
    // An unknown type number throws from here, before the reply check. Messages are taken in
    // order, so those after the first offending one are not looked at.
    const auto type = protocols::message_type_from_value_or_throw(message.type.value());
    if (!protocols::message_requires_reply(type)) continue;
    log_->error("Attempt to broadcast message requiring protocol response: {}", message.type.value());
    throw util::ProtocolError(Err::INTERNAL_PROTOCOL_ERROR, {static_cast<std::int64_t>(message.type.value())});
  }
  // The only coroutine keyword in the body: without it this would be a plain function, and the
  // errors above would be thrown at the call instead of at the await.
  co_return;
}

// ---- Shutdown -------------------------------------------------------------------------------

asio::awaitable<void> PeerServerBase::close_all_connections() {
  auto self = shared_from_this();
  struct Closing {
    util::Task<void> task;
    RateLimitedLog* failure_log;  // null: each failure is written
  };
  // All at once: one silent peer must not hold up the others' close.
  std::vector<Closing> closing;
  // The hook returns a copy, so closes that change the table do not disturb this loop. As the
  // closes overlap, three taking 1, 5 and 2 seconds need about 5 seconds, not 8.
  for (const auto& connection : registered_connections())
    closing.push_back({util::create_referenced_task(executor_, close_in_background(connection),
                                                    std::string("close connection")),
                       connection->is_outbound() ? nullptr : inbound_shutdown_close_log_.get()});
  for (Closing& entry : closing) {
    std::exception_ptr failure;
    try {
      // Waits in table order, so the failure of a close that ended early is logged only when its
      // turn comes.
      co_await entry.task.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Our own cancellation must pass. Only the coroutine knows of it: when a
    // close had just finished as we were cancelled, its wait still ends
    // normally and the next wait throws, though its task is done. Otherwise
    // the error is the close's own (a peer that dropped the socket on our
    // close frame ends it with "Operation canceled"), and the other closes go
    // on.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log_paced(entry.failure_log, log_, spdlog::level::err, "Exception while closing connection {}", e.what());
    } catch (...) {
      log_paced(entry.failure_log, log_, spdlog::level::err, "Exception while closing connection");
    }
  }
}

asio::awaitable<void> PeerServerBase::close_connections_then_stop_paced_logs() {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await close_all_connections();
  } catch (...) {
    // Catches cancellation too, so that the logs are stopped on every way out before the failure
    // is passed on.
    failure = std::current_exception();
  }
  // Only now: the closes' own failures are paced too, and what they held
  // back must be written. A pending timer would keep the event loop busy
  // after the shutdown.
  for (const auto& log : paced_logs_) log->stop();
  if (failure) std::rethrow_exception(failure);
}

void PeerServerBase::close_all() {
  // Stored before the event is set: await_closed reads this handle once the event lets it through,
  // and would skip the wait if it were empty.
  connection_close_task_ = util::create_referenced_task(executor_, close_connections_then_stop_paced_logs(),
                                                        std::string("close all connections"));
  if (webserver_) webserver_->close();
  shut_down_event_.set();
  if (gc_task_) {
    gc_task_.cancel();
    // Emptied so that gc_task_running reports false.
    gc_task_ = {};
  }
}

asio::awaitable<void> PeerServerBase::await_closed() {
  auto self = shared_from_this();
  log_->debug("Await Closed");
  // Without a call to close_all this wait has no time limit of its own.
  co_await shut_down_event_.wait();
  const auto limit = shared_timings_.close_wait_limit;
  if (connection_close_task_) {
    auto task = connection_close_task_;
    // The limit applies to the connections and the listener separately, so with the default of
    // 30000 ms the two waits can take 60 seconds together.
    const bool finished = co_await within_time_limit(task.wait(), limit);
    if (!finished) log_->warn("Connections did not close within {} ms", limit.count());
  }
  if (webserver_) {
    auto server = webserver_;
    const bool finished = co_await within_time_limit(server->await_closed(), limit);
    if (!finished) log_->warn("Web server did not close within {} ms", limit.count());
    // Dropped even when the limit has passed; a later await_closed then skips this block.
    webserver_.reset();
  }
}

// ---- Address and settings ---------------------------------------------------------------------

asio::awaitable<std::optional<types::PeerInfo>> PeerServerBase::get_peer_info() {
  auto self = shared_from_this();
  std::optional<qvrx_rs::uint16> port;
  // Checked first because get_port throws without a port, whereas here a missing port is passed on
  // as none.
  if (port_) port = get_port();
  co_return co_await discover_peer_info(port, address_echo_urls_, shared_timings_.address_echo_timeout);
}

qvrx_rs::uint16 PeerServerBase::get_port() const {
  if (!port_) throw ruvo::ValueError("Port not set");
  return qvrx_rs::uint16(*port_);
}

void PeerServerBase::set_capabilities(protocols::CapabilityPairs capabilities) {
  // fill_connection_settings reads this list for each new connection, so a change reaches those
  // set up from now on. The line logged by the constructor is not repeated.
  local_capabilities_for_handshake_ = std::move(capabilities);
}

}  // namespace ruvo::server
