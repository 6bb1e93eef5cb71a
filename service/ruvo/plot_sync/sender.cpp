/*
 * Turns plot-refresh results and whole-table snapshots into queued sync messages, and delivers
 * them from one coroutine. The refresh side feeds machine_, while run() polls it and lets
 * send_next_message() build, send and await a single message. set_response() stores a matching
 * answer in response_ and cancels the shared timer, after which handle_response() lets the machine
 * judge it. Failures go through reset(), which drops the queue and retakes the table where
 * possible. machine_ is touched only under mutex_, which is released before any suspension;
 * connection_, response_ and loop_ belong to the event loop and have no lock.
 */
#include "ruvo/plot_sync/sender.hpp"

#include <cmath>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/plot_sync/exceptions.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/util/batches.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/streamable.hpp"
#include "ruvo/util/task_referencer.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::plot_sync {

using protocols::ProtocolMessageTypes;

// The timer is the single sleeping point of the send task: pause() waits on it and wake() cancels
// it. It lives beside the task so that both are dropped together once the task has ended.
struct Sender::Loop {
  explicit Loop(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
  util::Task<void> task;
};

namespace {

std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

// The error's trace as the shared guard writes it, without its first line.
std::string trace_of(const std::exception& error) {
  const std::string record = util::exception_record_text("Exception", error, true);
  // The caller logs error.what() itself, so the first line would be a duplicate. A record
  // "A\nB\nC" yields "B\nC", and a record without a newline yields an empty string.
  const auto line_end = record.find('\n');
  return line_end == std::string::npos ? std::string() : record.substr(line_end + 1);
}

}  // namespace

// All or nothing: the first plot that cannot be converted throws, and the records built so far are
// discarded with the local vector. Callers rely on this to queue either a complete batch or none
// of it.
std::vector<pool::Plot> convert_plot_info_list(const std::vector<plotting::PlotInfo>& plot_infos) {
  std::vector<pool::Plot> out;
  out.reserve(plot_infos.size());
  for (const auto& info : plot_infos) {
    const auto& prover = info.prover;
    if (!info.pool_public_key)
      throw ruvo::ValueError("convert_plot_info_list: plot without pool public key: " + prover.get_filename());
    // The values are matched to the fields of pool::Plot by position. Swapping the two uint64
    // values, or the two uint8 values, would still compile but report wrong data.
    out.push_back(pool::Plot{
        prover.get_filename(),
        qvrx_rs::uint8(prover.get_size()),
        qvrx_rs::bytes32(prover.get_id()),
        *info.pool_public_key,
        info.plot_public_key,
        qvrx_rs::uint64(info.file_size),
        qvrx_rs::uint64(std::trunc(info.time_modified)),
        qvrx_rs::uint8(prover.get_compression_level()),
    });
  }
  return out;
}

// machine_ is built from options_ and log_, so both must stay declared before it in the class. The
// parameter has already been moved from at that point, which is why the member options_ is read.
Sender::Sender(PlotSource& plot_manager, plotting::HarvestingMode harvesting_mode, SenderOptions options)
    : plot_manager_(plot_manager),
      harvesting_mode_(harvesting_mode),
      options_(std::move(options)),
      log_(ruvo::get_logger("ruvo.plot_sync.sender")),
      machine_(options_.wall_clock, static_cast<std::int64_t>(harvesting_mode), log_) {}

// Defined here rather than in the header because unique_ptr needs the complete Loop type to delete
// it.
Sender::~Sender() = default;

// start() creates the Loop before its task, so a Loop alone does not prove that there is a task.
bool Sender::has_task() const noexcept { return loop_ && static_cast<bool>(loop_->task); }

// ---- Lifecycle ----------------------------------------------------------------

boost::asio::awaitable<void> Sender::start() {
  if (has_task() && stop_requested()) co_await await_closed();
  // Checked again after the wait: another start() may have installed a new task while this one was
  // suspended.
  if (has_task()) throw AlreadyStartedError();
  auto executor = co_await boost::asio::this_coro::executor;
  loop_ = std::make_unique<Loop>(executor);
  loop_->task = util::create_referenced_task(executor, run(), std::string("plot_sync_sender"));
  std::lock_guard lock(mutex_);
  // The flag is read under the same lock that covers machine_.start(). A sync_start() from the
  // refresh thread therefore cannot slip in between and make the decision outdated.
  const bool initial_refresh = plot_manager_.initial_refresh();
  // A new link: unless the initial refresh is about to report every plot,
  // the pool knows nothing of our table.
  if (!initial_refresh || machine_.sync() != SyncState::idle) log_->debug("_reset {}", machine_.text());
  machine_.start(initial_refresh);
  take_table_locked();
}

void Sender::stop() {
  {
    std::lock_guard lock(mutex_);
    machine_.stop();
  }
  // The request is already recorded when the sleeper resumes, so its loop condition sees it. If
  // nothing is sleeping the cancel has no effect, and the next pause() returns at once because of
  // the flag.
  wake();
}

boost::asio::awaitable<void> Sender::await_closed() {
  if (has_task()) {
    const std::uint64_t waited_for = loop_->task.id();
    // A handle of our own, because another waiter may reset loop_ while this coroutine is
    // suspended.
    const util::Task<void> task = loop_->task;
    try {
      co_await task.wait();
    } catch (const std::exception& error) {
      // The task ends only by a stop; anything else (its cancellation at
      // shutdown) is worth a line but does not keep us from closing.
      if (util::is_cancellation(error) && !task.done()) throw;  // we ourselves were cancelled
      log_->warn("send task ended with: {}", error.what());
    }
    // Two closes may wait for one task (the disconnect's, and a start()
    // after a quick reconnection); once a new task runs, its state is not
    // ours to clear.
    if (!has_task() || loop_->task.id() != waited_for) co_return;
  }
  // Also reached when there was no task at all, so a close without a running task still clears the
  // queue and the stop request.
  loop_.reset();
  std::lock_guard lock(mutex_);
  log_->debug("_reset {}", machine_.text());
  machine_.closed();
}

void Sender::set_connection(std::shared_ptr<SyncConnection> connection) {
  if (!connection) throw ruvo::ValueError("set_connection: connection must not be null");
  const auto type = connection->connection_type();
  if (!type) throw ruvo::AssertionFailure("set_connection: the peer's handshake is not done");
  if (*type != protocols::NodeType::FARMER)
    throw InvalidConnectionTypeError(*type, protocols::NodeType::FARMER);
  connection_ = std::move(connection);
}

void Sender::bump_next_message_id() {
  std::lock_guard lock(mutex_);
  machine_.bump_next_message_id();
}

// ---- Queries ------------------------------------------------------------------

bool Sender::sync_active() const {
  std::lock_guard lock(mutex_);
  return machine_.sync_active();
}

// Takes mutex_, which is not recursive: code that already holds the lock must call machine_.text()
// instead. The same goes for the other locking queries. Since each call locks separately, two
// queries in a row may describe different states.
std::string Sender::text() const {
  std::lock_guard lock(mutex_);
  return machine_.text();
}

qvrx_rs::uint64 Sender::sync_id() const {
  std::lock_guard lock(mutex_);
  return qvrx_rs::uint64(machine_.sync_id());
}
qvrx_rs::uint64 Sender::next_message_id() const {
  std::lock_guard lock(mutex_);
  return qvrx_rs::uint64(machine_.next_message_id());
}
qvrx_rs::uint64 Sender::last_sync_id() const {
  std::lock_guard lock(mutex_);
  return qvrx_rs::uint64(machine_.last_sync_id());
}
std::size_t Sender::message_count() const {
  std::lock_guard lock(mutex_);
  return machine_.messages().size();
}
std::vector<MessageGenerator> Sender::messages() const {
  std::lock_guard lock(mutex_);
  return machine_.messages();
}
std::size_t Sender::next_message_count() const {
  std::lock_guard lock(mutex_);
  return machine_.next_messages().size();
}
SyncState Sender::sync_state() const {
  std::lock_guard lock(mutex_);
  return machine_.sync();
}
bool Sender::stop_requested() const {
  std::lock_guard lock(mutex_);
  return machine_.stop_requested();
}

// ---- Responses ----------------------------------------------------------------

bool Sender::set_response(const pool::PlotSyncResponse& response) {
  // response_ stays set after its message has been answered, so a filled message field is what
  // rejects a duplicate. After a timeout the field is still empty, which lets a late answer in for
  // send_next_message() to pick up.
  if (!response_ || response_->message) {
    log_->warn("set_response skip unexpected response: {}", response_text(response));
    return false;
  }
  // The subtraction is done in double, so a timestamp ahead of our clock gives a negative age
  // instead of wrapping around. An age exactly equal to the timeout still passes.
  const double age = options_.wall_clock() - static_cast<double>(response.identifier.timestamp.value());
  if (age > static_cast<double>(Constants::message_timeout)) {
    log_->warn("set_response skip expired response: {}", response_text(response));
    return false;
  }
  const auto& awaited = response_->identifier;
  if (response.identifier.sync_id != awaited.sync_id) {
    log_->warn("set_response unexpected sync-id: {}/{}", qvrx_rs::to_string(response.identifier.sync_id),
               qvrx_rs::to_string(awaited.sync_id));
    return false;
  }
  if (response.identifier.message_id != awaited.message_id) {
    log_->warn("set_response unexpected message-id: {}/{}", qvrx_rs::to_string(response.identifier.message_id),
               qvrx_rs::to_string(awaited.message_id));
    return false;
  }
  const int awaited_type = protocols::message_type_value(response_->message_type);
  if (response.message_type.value() != awaited_type) {
    log_->warn("set_response unexpected message-type: {}/{}", response.message_type.value(), awaited_type);
    return false;
  }
  log_->debug("set_response valid {}", response_text(response));
  // Stored before the wake-up, because the resumed waiter looks only at this field. If the wait
  // has already given up, the wake-up shortens the failure pause instead, and the late answer is
  // handled promptly.
  response_->message = response;
  wake();
  return true;
}

bool Sender::set_response(const protocols::PlotSyncResponse& response) {
  // Converts by serializing and parsing again, which works only as long as both records keep the
  // same wire layout.
  return set_response(util::from_bytes<pool::PlotSyncResponse>(util::to_bytes(response)));
}

// ---- The send task ----------------------------------------------------------

void Sender::wake() noexcept {
  // A cancel is not remembered: with no wait pending it is lost. Waiting code must therefore test
  // its condition before it sleeps.
  if (loop_) loop_->timer.cancel();
}

boost::asio::awaitable<void> Sender::pause(std::chrono::milliseconds duration) {
  if (stop_requested() || !loop_) co_return;
  // The wait reports its error as a value, so a wake-up does not throw. Callers cannot tell an
  // early return from an elapsed one and have to check their condition again.
  loop_->timer.expires_after(duration);
  (void)co_await loop_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A wake-up cancels the timer too; only the task's own cancellation ends it.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<bool> Sender::wait_for_response() {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  if (!response_) throw ruvo::AssertionFailure("_wait_for_response: no message in flight");
  // Fixed once, so that early wake-ups do not extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + options_.response_timeout;
  while (!response_->message && !stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Rounded up: with 0.4 ms left, rounding down would give a pause of 0 ms and the loop would
    // spin until the deadline.
    co_await pause(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
  // An accepted answer counts even if a stop was requested or the deadline passed in the meantime.
  co_return response_->message.has_value();
}

// Call without holding mutex_, since reset() locks it. If retaking the table throws, the exception
// goes on to run() and no value is returned.
bool Sender::failed(const std::string& text) {
  log_->warn("{}", text);
  reset();
  return false;
}

// True lets run() continue at once; false makes it sleep for failure_pause first. The message is
// chosen, built and marked as sent under the lock, while sending and waiting happen without it so
// that the refresh thread can keep queueing.
boost::asio::awaitable<bool> Sender::send_next_message() {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  // Declared outside the locked block because both are needed after the lock is released.
  std::optional<MessageGenerator> generator;
  std::optional<std::pair<pool::PlotSyncIdentifier, Payload>> built;
  {
    std::unique_lock lock(mutex_);
    // An answer that came after its wait gave up, while the loop paused, still
    // acknowledges its message: a pool whose answers always land in that pause
    // would otherwise get the same message for ever.
    if (machine_.message() == MessageState::overdue && response_ && response_->message) {
      const pool::PlotSyncIdentifier sent = response_->identifier;
      log_->debug("_send_next_message late response taken: {}", response_->text());
      lock.unlock();
      co_return handle_response(sent);
    }
    // Equality is allowed and means that everything queued so far has been dealt with: with 3
    // messages the ids are 0 to 2, so a next id of 3 is fine and 4 is an error.
    if (machine_.next_message_id() > machine_.messages().size())
      throw ruvo::AssertionFailure("_send_next_message: next message id beyond the queue");
    generator = machine_.next_message();
    if (!generator) co_return true;  // the refresh thread replaced the sync since the run loop looked
    built = generator->generate(options_.wall_clock);
    const auto& identifier = built->first;
    if (!machine_.sync_active() || identifier.sync_id.value() != machine_.sync_id() ||
        identifier.message_id.value() != machine_.next_message_id()) {
      // Captured before unlocking, so the log shows the state that failed the check. The lock has
      // to go because failed() takes it again.
      const std::string sender_text = machine_.text();
      lock.unlock();
      co_return failed("Invalid message generator " + generator->text() + " for " + sender_text);
    }
    // Marked under the same lock as the check above, so the refresh thread cannot replace the sync
    // between the two.
    machine_.message_sent(identifier);
  }
  const auto& [identifier, payload] = *built;
  // Set before the send, because the answer may arrive while send_message() is still suspended,
  // and set_response() would reject it without an awaited identifier.
  response_ = ExpectedResponse{generator->message_type, identifier, std::nullopt};
  if (log_->should_log(spdlog::level::debug))
    log_->debug("_send_next_message send {}: {}", protocols::message_type_name(generator->message_type),
                payload_text(payload));

  const auto connection = connection_;  // set_connection may replace it while we wait
  if (!connection || !co_await connection->send_message(to_message(generator->message_type, payload)))
    co_return failed("Send failed " + (connection ? connection->text() : std::string("None")));

  if (!co_await wait_for_response()) {
    {
      std::lock_guard lock(mutex_);
      // The lock was free during the wait, so the refresh thread may have changed the state. Only
      // a message still in flight may be marked as timed out.
      if (machine_.message() == MessageState::in_flight) machine_.ack_timeout();
    }
    if (!stop_requested()) log_->info("_send_next_message didn't receive response {}", response_->text());
    co_return false;
  }
  if (!response_->message) throw ruvo::AssertionFailure("_send_next_message: no accepted response");
  co_return handle_response(identifier);
}

// Requires response_->message to be set; both call sites check this first. Returns false only for
// an unrecoverable answer, after the reset.
bool Sender::handle_response(const pool::PlotSyncIdentifier& sent) {
  const pool::PlotSyncResponse response = *response_->message;
  std::unique_lock lock(mutex_);
  // An error in the response does not by itself cause a reset. The machine gets the identifier the
  // pool expected along with the one sent, and its verdict decides.
  const auto answer = response.error ? machine_.error_answer(sent, response.error->expected_identifier)
                                     : machine_.acknowledged(sent);
  switch (answer) {
    case SyncStateMachine::Answer::stale:
      // The answer is for a sync that a refresh pass or a reset has replaced
      // meanwhile: it says nothing about the messages queued now.
      log_->debug("_send_next_message response for a replaced sync ignored: {}", response_text(response));
      return true;
    case SyncStateMachine::Answer::next_message: return true;
    case SyncStateMachine::Answer::sync_finished:
      // The finished sync may have been holding back a table that is owed; it is taken under the
      // same lock. Without such a debt the call does nothing.
      take_table_locked();
      return true;
    case SyncStateMachine::Answer::unrecoverable: break;
  }
  lock.unlock();
  return failed("Not recoverable error " + response_text(response));
}

boost::asio::awaitable<void> Sender::run() {
  util::task_timing::TimedCoroutineFrame timed;  // a node of its own when task timing is on
  while (!stop_requested()) {
    // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and
    // the reset and pause follow after it.
    bool pause_after_error = false;
    try {
      while (!connection_ || !sync_active()) {
        if (stop_requested()) co_return;
        co_await pause(options_.poll_interval);
      }
      while (!stop_requested() && sync_active()) {
        bool nothing_to_send = false;
        {
          std::lock_guard lock(mutex_);
          // The lock ends with this block, so the answer may be outdated by the time of the send.
          // send_next_message() looks again and returns true if there is nothing left to send.
          nothing_to_send = !machine_.has_message_to_send();
        }
        if (nothing_to_send) {
          // The sync is active but its next message is not queued yet. Queueing does not wake the
          // timer, so a new message may wait up to one poll interval.
          co_await pause(options_.poll_interval);
        } else if (!co_await send_next_message()) {
          co_await pause(options_.failure_pause);
        }
      }
    } catch (const std::exception& error) {
      if (util::is_cancellation(error)) throw;
      log_->error("Exception: {} {}", error.what(), trace_of(error));
      pause_after_error = true;
    }
    if (pause_after_error) {
      try {
        // Can throw itself, for example when the table holds a plot that cannot be converted.
        // Without the inner try, that would end the send task.
        reset();
      } catch (const std::exception& error) {
        if (util::is_cancellation(error)) throw;
        // The table stays owed: the next refresh pass sends it at its end.
        log_->error("_reset failed: {}; the plot list goes out with the next refresh", error.what());
      }
      // A failure that repeats at once (a value that never fits) must not spin.
      co_await pause(options_.failure_pause);
    }
  }
}

// ---- Reset ----------------------------------------------------------------------

void Sender::reset() {
  std::lock_guard lock(mutex_);
  log_->debug("_reset {}", machine_.text());
  // Dropping the queue and retaking the table share one lock, so no refresh call can queue
  // anything between the two steps.
  machine_.reset();
  take_table_locked();
}

// Calls the plot manager with mutex_ held, so the manager must not call back into this Sender
// while it answers.
void Sender::take_table_locked() {
  if (!machine_.needs_table()) return;
  // One snapshot serves both the count and the batches, so the announced number matches what is
  // sent.
  const std::vector<plotting::PlotInfo> plots = plot_manager_.plots();
  WholeTable table;
  table.plot_count = static_cast<std::int64_t>(plots.size());
  // Convert everything before queuing, so a failure leaves nothing half-queued.
  for (const auto& batch : util::to_batches(plots, plot_manager_.refresh_batch_size()))
    table.batches.emplace_back(convert_plot_info_list(batch.entries), batch.remaining);
  // No removed paths here: a whole table starts a new initial sync, so there is nothing to take
  // away from an earlier one.
  table.lists = current_lists_locked({});
  // Comes last, after the steps that can throw, because this call settles the debt. An earlier
  // failure leaves the table owed for a later attempt.
  machine_.table_taken(std::move(table));
}

PathLists Sender::current_lists_locked(std::vector<std::string> removed) const {
  // Matched by position: removed, invalid, keys missing, duplicates. All four are string lists, so
  // a swapped pair would compile and be reported under the wrong heading.
  return PathLists{std::move(removed), path_texts(plot_manager_.failed_to_open_filenames()),
                   path_texts(plot_manager_.no_key_filenames()), path_texts(plot_manager_.get_duplicates()),
                   plot_manager_.refresh_batch_size()};
}

// ---- Queueing (refresh thread) ----------------------------------------------

void Sender::sync_start(std::int64_t count, bool initial) {
  std::lock_guard lock(mutex_);
  log_->debug("sync_start {}: count {}, initial {}", machine_.text(), count, util::py_bool(initial));
  machine_.refresh_started(count, initial);
}

void Sender::process_batch(const std::vector<plotting::PlotInfo>& loaded, std::int64_t remaining) {
  log_->debug("process_batch {}: loaded {}, remaining {}", text(), loaded.size(), remaining);
  if (loaded.empty() && remaining != 0) return;
  // Converted before locking, so a large batch does not hold up the event loop and a failed
  // conversion leaves the queue untouched.
  std::vector<pool::Plot> plots = convert_plot_info_list(loaded);
  std::lock_guard lock(mutex_);
  machine_.batch_processed(std::move(plots), remaining == 0);
}

void Sender::sync_done(const std::vector<std::filesystem::path>& removed, double duration) {
  std::lock_guard lock(mutex_);
  log_->debug("sync_done {}: removed {}, duration {}", machine_.text(), removed.size(), util::py_float(duration));
  // Gather everything first: a failing plot manager leaves the queue as it was.
  PathLists lists = current_lists_locked(path_texts(removed));
  // 12.9 becomes 12 and -0.5 becomes 0. A NaN fails the comparison and also gives 0, so it never
  // reaches the integer cast.
  const double whole = std::trunc(duration);
  const std::int64_t seconds = whole > 0 ? static_cast<std::int64_t>(whole) : 0;
  // Must precede the table call: the pass has to be over before a table owed since it began can be
  // taken, as its contents were still changing.
  machine_.refresh_done(std::move(lists), seconds);
  take_table_locked();
}

}  // namespace ruvo::plot_sync
