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

namespace ruvo::plot_sync {

using protocols::ProtocolMessageTypes;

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
  const auto line_end = record.find('\n');
  return line_end == std::string::npos ? std::string() : record.substr(line_end + 1);
}

}  // namespace

std::vector<pool::Plot> convert_plot_info_list(const std::vector<plotting::PlotInfo>& plot_infos) {
  std::vector<pool::Plot> out;
  out.reserve(plot_infos.size());
  for (const auto& info : plot_infos) {
    const auto& prover = info.prover;
    if (!info.pool_public_key)
      throw ruvo::ValueError("convert_plot_info_list: plot without pool public key: " + prover.get_filename());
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

Sender::Sender(PlotSource& plot_manager, plotting::HarvestingMode harvesting_mode, SenderOptions options)
    : plot_manager_(plot_manager),
      harvesting_mode_(harvesting_mode),
      options_(std::move(options)),
      log_(ruvo::get_logger("ruvo.plot_sync.sender")) {}

Sender::~Sender() = default;

bool Sender::has_task() const noexcept { return loop_ && static_cast<bool>(loop_->task); }

// ---- Lifecycle ----------------------------------------------------------------

boost::asio::awaitable<void> Sender::start() {
  if (has_task() && stop_requested_) co_await await_closed();
  if (has_task()) throw AlreadyStartedError();
  auto executor = co_await boost::asio::this_coro::executor;
  loop_ = std::make_unique<Loop>(executor);
  loop_->task = util::create_referenced_task(executor, run(), std::string("plot_sync_sender"));
  {
    std::lock_guard lock(mutex_);
    task_exists_ = true;
  }
  // A new link: the pool knows nothing of our table. A refresh pass that
  // the close of the old link cut short never reports its end, so the table
  // goes out now even while a pass seems to run (one that does run sends
  // it again at its end).
  if (!plot_manager_.initial_refresh() || sync_active()) reset(true);
}

void Sender::stop() {
  stop_requested_ = true;
  wake();
}

boost::asio::awaitable<void> Sender::await_closed() {
  if (has_task()) {
    const std::uint64_t waited_for = loop_->task.id();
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
  loop_.reset();
  {
    std::lock_guard lock(mutex_);
    task_exists_ = false;
  }
  reset();
  stop_requested_ = false;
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
  next_message_id_ = qvrx_rs::uint64(next_message_id_.value() + 1);
}

// ---- Queries ------------------------------------------------------------------

bool Sender::sync_active() const {
  std::lock_guard lock(mutex_);
  return sync_id_.value() != 0;
}

std::string Sender::text() const {
  std::lock_guard lock(mutex_);
  return text_locked();
}

std::string Sender::text_locked() const {
  return "sync_id " + qvrx_rs::to_string(sync_id_) + ", next_message_id " + qvrx_rs::to_string(next_message_id_) +
         ", messages " + std::to_string(messages_.size());
}

qvrx_rs::uint64 Sender::sync_id() const {
  std::lock_guard lock(mutex_);
  return sync_id_;
}
qvrx_rs::uint64 Sender::next_message_id() const {
  std::lock_guard lock(mutex_);
  return next_message_id_;
}
qvrx_rs::uint64 Sender::last_sync_id() const {
  std::lock_guard lock(mutex_);
  return last_sync_id_;
}
std::size_t Sender::message_count() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}
std::vector<MessageGenerator> Sender::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// ---- Responses ----------------------------------------------------------------

bool Sender::set_response(const pool::PlotSyncResponse& response) {
  if (!response_ || response_->message) {
    log_->warn("set_response skip unexpected response: {}", response_text(response));
    return false;
  }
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
  response_->message = response;
  wake();
  return true;
}

bool Sender::set_response(const protocols::PlotSyncResponse& response) {
  return set_response(util::from_bytes<pool::PlotSyncResponse>(util::to_bytes(response)));
}

// ---- The send task ----------------------------------------------------------

void Sender::wake() noexcept {
  if (loop_) loop_->timer.cancel();
}

boost::asio::awaitable<void> Sender::pause(std::chrono::milliseconds duration) {
  if (stop_requested_ || !loop_) co_return;
  loop_->timer.expires_after(duration);
  (void)co_await loop_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A wake-up cancels the timer too; only the task's own cancellation ends it.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<bool> Sender::wait_for_response() {
  if (!response_) throw ruvo::AssertionFailure("_wait_for_response: no message in flight");
  const auto deadline = std::chrono::steady_clock::now() + options_.response_timeout;
  while (!response_->message && !stop_requested_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    co_await pause(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
  co_return response_->message.has_value();
}

bool Sender::failed(const std::string& text) {
  log_->warn("{}", text);
  reset();
  return false;
}

boost::asio::awaitable<bool> Sender::send_next_message() {
  // An answer that came after its wait gave up, while the loop paused, still
  // acknowledges its message: a pool whose answers always land in that pause
  // would otherwise get the same message for ever.
  if (response_ && response_->message && !response_handled_) {
    const pool::PlotSyncIdentifier sent = response_->identifier;
    log_->debug("_send_next_message late response taken: {}", response_->text());
    co_return handle_response(response_generation_, sent);
  }
  std::optional<MessageGenerator> generator;
  std::uint64_t generation = 0;
  qvrx_rs::uint64 current_sync{0};
  qvrx_rs::uint64 position{0};
  {
    std::lock_guard lock(mutex_);
    if (next_message_id_.value() > messages_.size())
      throw ruvo::AssertionFailure("_send_next_message: next message id beyond the queue");
    // A pass may have replaced the sync since the run loop looked.
    if (next_message_id_.value() == messages_.size()) co_return true;
    generator = messages_[next_message_id_.value()];
    generation = generation_;
    current_sync = sync_id_;
    position = next_message_id_;
  }
  auto [identifier, payload] = generator->generate(options_.wall_clock);
  if (current_sync.value() == 0 || identifier.sync_id != current_sync || identifier.message_id != position)
    co_return failed("Invalid message generator " + generator->text() + " for " + text());

  response_ = ExpectedResponse{generator->message_type, identifier, std::nullopt};
  response_generation_ = generation;
  response_handled_ = false;
  if (log_->should_log(spdlog::level::debug))
    log_->debug("_send_next_message send {}: {}", protocols::message_type_name(generator->message_type),
                payload_text(payload));

  const auto connection = connection_;  // set_connection may replace it while we wait
  if (!connection || !co_await connection->send_message(to_message(generator->message_type, payload)))
    co_return failed("Send failed " + (connection ? connection->text() : std::string("None")));

  if (!co_await wait_for_response()) {
    if (!stop_requested_)
      log_->info("_send_next_message didn't receive response {}", response_->text());
    co_return false;
  }
  if (!response_->message) throw ruvo::AssertionFailure("_send_next_message: no accepted response");
  co_return handle_response(generation, identifier);
}

bool Sender::handle_response(std::uint64_t generation, const pool::PlotSyncIdentifier& sent) {
  const pool::PlotSyncResponse response = *response_->message;
  response_handled_ = true;
  std::unique_lock lock(mutex_);
  // The answer is for a sync that a refresh pass or a reset has replaced
  // meanwhile: it says nothing about the messages queued now.
  if (generation != generation_ || next_message_id_ != sent.message_id) {
    log_->debug("_send_next_message response for a replaced sync ignored: {}", response_text(response));
    return true;
  }
  if (!response.error) {
    if (response_->message_type == ProtocolMessageTypes::plot_sync_done)
      finalize_sync_locked();
    else
      next_message_id_ = qvrx_rs::uint64(next_message_id_.value() + 1);
    return true;
  }
  const auto& expected = response.error->expected_identifier;
  bool recovered = false;
  if (expected) {
    const std::size_t count = messages_.size();
    const bool all_sent = count > 0 && messages_.back().message_type == ProtocolMessageTypes::plot_sync_done &&
                          next_message_id_.value() == count - 1;
    if (expected->sync_id.value() == 0 && expected->message_id.value() == 0 && all_sent) {
      finalize_sync_locked();
      recovered = true;
    } else if (expected->sync_id == sync_id_ && expected->message_id.value() < count) {
      next_message_id_ = expected->message_id;
      recovered = true;
    }
  }
  lock.unlock();
  if (!recovered) return failed("Not recoverable error " + response_text(response));
  return true;
}

boost::asio::awaitable<void> Sender::run() {
  while (!stop_requested_) {
    bool pause_after_error = false;
    try {
      while (!connection_ || !sync_active()) {
        if (stop_requested_) co_return;
        co_await pause(options_.poll_interval);
      }
      while (!stop_requested_ && sync_active()) {
        bool nothing_to_send = false;
        {
          std::lock_guard lock(mutex_);
          nothing_to_send = next_message_id_.value() >= messages_.size();
        }
        if (nothing_to_send) {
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
        reset();
      } catch (const std::exception& error) {
        if (util::is_cancellation(error)) throw;
        log_->error("_reset failed: {}; the plot list goes out with the next refresh", error.what());
        std::lock_guard lock(mutex_);
        clear_sync_locked();
      }
      // A failure that repeats at once (a value that never fits) must not spin.
      co_await pause(options_.failure_pause);
    }
  }
}

// ---- Reset ----------------------------------------------------------------------

void Sender::reset(bool even_during_pass) {
  std::lock_guard lock(mutex_);
  log_->debug("_reset {}", text_locked());
  discard_sync_locked();
  last_sync_id_ = qvrx_rs::uint64(0);
  if (pass_in_progress_) {
    // The table is changing under the pass in progress: a snapshot now could
    // miss its later batches, so the pass sends the whole table at its end.
    pass_sends_whole_table_ = true;
    whole_table_needed_ = true;
    if (!even_during_pass) return;
  }
  if (!task_exists_) return;
  try {
    queue_plot_table_locked();
  } catch (...) {
    clear_sync_locked();
    throw;
  }
}

void Sender::clear_sync_locked() {
  discard_sync_locked();
  last_sync_id_ = qvrx_rs::uint64(0);
  whole_table_needed_ = true;
}

void Sender::discard_sync_locked() {
  if (sync_id_.value() != 0) discarded_sync_id_ = sync_id_.value();
  sync_id_ = qvrx_rs::uint64(0);
  next_message_id_ = qvrx_rs::uint64(0);
  messages_.clear();
  ++generation_;
}

void Sender::queue_plot_table_locked() {
  const std::vector<plotting::PlotInfo> plots = plot_manager_.plots();
  const std::int64_t batch_size = plot_manager_.refresh_batch_size();
  // Convert everything before queuing, so a failure leaves nothing half-queued.
  std::vector<std::pair<std::vector<pool::Plot>, std::int64_t>> batches;
  for (const auto& batch : util::to_batches(plots, batch_size))
    batches.emplace_back(convert_plot_info_list(batch.entries), batch.remaining);
  begin_sync_locked(static_cast<std::int64_t>(plots.size()), true);
  for (auto& [converted, remaining] : batches) add_loaded_locked(std::move(converted), remaining);
  add_done_lists_locked({}, 0);
  whole_table_needed_ = false;
}

// ---- Queueing (refresh thread) ----------------------------------------------

void Sender::sync_start(std::int64_t count, bool initial) {
  std::lock_guard lock(mutex_);
  log_->debug("sync_start {}: count {}, initial {}", text_locked(), count, util::py_bool(initial));
  pass_in_progress_ = true;
  pass_sends_whole_table_ = false;
  if (sync_id_.value() != 0 || whole_table_needed_) {
    // Never wait for the pool here: this pass queues nothing as it goes and
    // sends the whole table when it ends.
    if (sync_id_.value() != 0 && stop_requested_)
      log_->debug("sync_start aborted");
    else
      log_->debug("sync_start deferred: the plot table goes out whole after this refresh");
    pass_sends_whole_table_ = true;
    whole_table_needed_ = true;
    return;
  }
  begin_sync_locked(count, initial);
}

void Sender::process_batch(const std::vector<plotting::PlotInfo>& loaded, std::int64_t remaining) {
  log_->debug("process_batch {}: loaded {}, remaining {}", text(), loaded.size(), remaining);
  if (loaded.empty() && remaining != 0) return;
  std::vector<pool::Plot> plots = convert_plot_info_list(loaded);
  std::lock_guard lock(mutex_);
  if (pass_in_progress_ && pass_sends_whole_table_) return;
  add_loaded_locked(std::move(plots), remaining);
}

void Sender::sync_done(const std::vector<std::filesystem::path>& removed, double duration) {
  std::lock_guard lock(mutex_);
  log_->debug("sync_done {}: removed {}, duration {}", text_locked(), removed.size(), util::py_float(duration));
  const bool whole_table = pass_in_progress_ && pass_sends_whole_table_;
  pass_in_progress_ = false;
  pass_sends_whole_table_ = false;
  if (whole_table) {
    discard_sync_locked();
    last_sync_id_ = qvrx_rs::uint64(0);
    if (task_exists_) queue_plot_table_locked();
    return;
  }
  add_done_lists_locked(path_texts(removed), duration);
}

void Sender::begin_sync_locked(std::int64_t count, bool initial) {
  std::uint64_t sync_id = static_cast<std::uint64_t>(std::trunc(options_.wall_clock()));
  if (sync_id == last_sync_id_.value()) ++sync_id;
  // A sync just thrown away may still have answers on the way.
  if (sync_id == discarded_sync_id_) ++sync_id;
  if (sync_id == 0) sync_id = 1;  // 0 means "no sync"
  log_->debug("sync_start {}", sync_id);
  sync_id_ = qvrx_rs::uint64(sync_id);
  next_message_id_ = qvrx_rs::uint64(0);
  messages_.clear();
  ++generation_;
  add_message_locked(ProtocolMessageTypes::plot_sync_start,
                     StartArgs{initial, last_sync_id_.value(), count, static_cast<std::int64_t>(harvesting_mode_)});
}

void Sender::add_message_locked(ProtocolMessageTypes message_type, PayloadArgs args) {
  if (sync_id_.value() == 0) throw ruvo::AssertionFailure();
  messages_.push_back(MessageGenerator{sync_id_, message_type, qvrx_rs::uint64(messages_.size()), std::move(args)});
}

void Sender::add_loaded_locked(std::vector<pool::Plot> plots, std::int64_t remaining) {
  add_message_locked(ProtocolMessageTypes::plot_sync_loaded, PlotListArgs{std::move(plots), remaining == 0});
}

void Sender::add_list_batched_locked(ProtocolMessageTypes message_type, std::vector<std::string> data) {
  if (data.empty()) {
    add_message_locked(message_type, PathListArgs{{}, true});
    return;
  }
  for (const auto& batch : util::to_batches(data, plot_manager_.refresh_batch_size()))
    add_message_locked(message_type, PathListArgs{batch.entries, batch.remaining == 0});
}

void Sender::add_done_lists_locked(std::vector<std::string> removed, double duration) {
  if (sync_id_.value() == 0) throw ruvo::AssertionFailure();
  // Gather everything first: a failing plot manager leaves the queue as it was.
  std::vector<std::string> invalid = path_texts(plot_manager_.failed_to_open_filenames());
  std::vector<std::string> keys_missing = path_texts(plot_manager_.no_key_filenames());
  std::vector<std::string> duplicates = path_texts(plot_manager_.get_duplicates());
  const double whole = std::trunc(duration);
  const std::int64_t seconds = whole > 0 ? static_cast<std::int64_t>(whole) : 0;
  add_list_batched_locked(ProtocolMessageTypes::plot_sync_removed, std::move(removed));
  add_list_batched_locked(ProtocolMessageTypes::plot_sync_invalid, std::move(invalid));
  add_list_batched_locked(ProtocolMessageTypes::plot_sync_keys_missing, std::move(keys_missing));
  add_list_batched_locked(ProtocolMessageTypes::plot_sync_duplicates, std::move(duplicates));
  add_message_locked(ProtocolMessageTypes::plot_sync_done, DoneArgs{seconds});
}

void Sender::finalize_sync_locked() {
  log_->debug("_finalize_sync {}", text_locked());
  if (sync_id_.value() == 0) throw ruvo::AssertionFailure();
  last_sync_id_ = sync_id_;
  next_message_id_ = qvrx_rs::uint64(0);
  messages_.clear();
  sync_id_ = qvrx_rs::uint64(0);
  ++generation_;
}

}  // namespace ruvo::plot_sync
