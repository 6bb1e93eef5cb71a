#include "ruvo/plot_sync/sync_state_machine.hpp"

#include <cmath>
#include <utility>

#include "base/error_kinds.hpp"
#include "ruvo/util/batches.hpp"

namespace ruvo::plot_sync {

using protocols::ProtocolMessageTypes;

std::string_view to_string(TaskState state) {
  switch (state) {
    case TaskState::not_started: return "not_started";
    case TaskState::running: return "running";
    case TaskState::stopping: return "stopping";
    case TaskState::stop_pending: return "stop_pending";
  }
  return "?";
}

std::string_view to_string(SyncState state) {
  switch (state) {
    case SyncState::idle: return "idle";
    case SyncState::filling: return "filling";
    case SyncState::sending: return "sending";
    case SyncState::next_filling: return "next_filling";
    case SyncState::next_ready: return "next_ready";
    case SyncState::next_table_after_pass: return "next_table_after_pass";
    case SyncState::next_table_owed: return "next_table_owed";
    case SyncState::table_after_pass: return "table_after_pass";
    case SyncState::table_owed: return "table_owed";
  }
  return "?";
}

std::string_view to_string(MessageState state) {
  switch (state) {
    case MessageState::none: return "none";
    case MessageState::in_flight: return "in_flight";
    case MessageState::overdue: return "overdue";
  }
  return "?";
}

SyncStateMachine::SyncStateMachine(WallClock now, std::int64_t harvesting_mode, Logger log)
    : now_(std::move(now)), harvesting_mode_(harvesting_mode), log_(std::move(log)) {}

void SyncStateMachine::illegal(std::string_view event) const {
  throw ruvo::AssertionFailure("plot sync: " + std::string(event) + " while " + std::string(to_string(task_)) + "/" +
                               std::string(to_string(sync_)) + "/" + std::string(to_string(message_)));
}

bool SyncStateMachine::pass_running() const noexcept {
  switch (sync_) {
    case SyncState::filling:
    case SyncState::next_filling:
    case SyncState::next_table_after_pass:
    case SyncState::table_after_pass: return true;
    default: return false;
  }
}

bool SyncStateMachine::sync_active() const noexcept { return sync_id_ != 0; }

bool SyncStateMachine::stop_requested() const noexcept {
  return task_ == TaskState::stopping || task_ == TaskState::stop_pending;
}

std::string SyncStateMachine::text() const {
  return "sync_id " + std::to_string(sync_id_) + ", next_message_id " + std::to_string(next_message_id_) +
         ", messages " + std::to_string(messages_.size());
}

// ---- Send task lifecycle ----------------------------------------------------------
//
//   state          start                  stop           closed
//   not_started    running (see below)    stop_pending   not_started
//   running        illegal                stopping       not_started
//   stopping       illegal (close first)  stopping       not_started
//   stop_pending   stopping (see below)   stop_pending   not_started
//
// start also renews the sync side: with no sync and the plot manager's first
// refresh running nothing changes (that refresh reports every plot);
// otherwise the queued syncs are thrown away and the whole table is owed,
// after the running pass if there is one (its table is still changing).
// closed clears the sync side to idle: the refreshing has stopped by then.

void SyncStateMachine::start(bool initial_refresh) {
  switch (task_) {
    case TaskState::not_started: task_ = TaskState::running; break;
    case TaskState::stop_pending: task_ = TaskState::stopping; break;
    case TaskState::running:
    case TaskState::stopping: illegal("start");
  }
  if (sync_ == SyncState::idle && initial_refresh) return;
  reset();
}

void SyncStateMachine::stop() {
  if (task_ == TaskState::running) task_ = TaskState::stopping;
  if (task_ == TaskState::not_started) task_ = TaskState::stop_pending;
}

void SyncStateMachine::closed() {
  task_ = TaskState::not_started;
  discard_syncs();
  last_sync_id_ = 0;
  sync_ = SyncState::idle;
}

// ---- The refresh pass ------------------------------------------------------------
//
//   state                   refresh_started           batch_processed  refresh_done
//   idle                    filling (new active)      illegal          illegal
//   filling                 table_after_pass (1)      filling (+)      sending (+)
//   sending                 next_filling (new next)   illegal          illegal
//   next_filling            next_table_after_pass (1) next_filling (+) next_ready (+)
//   next_ready              next_table_after_pass (2) illegal          illegal
//   next_table_after_pass   next_table_after_pass (1) unchanged        next_table_owed
//   next_table_owed         next_table_after_pass     illegal          illegal
//   table_after_pass        table_after_pass (1)      unchanged        table_owed
//   table_owed              table_after_pass          illegal          illegal
//
// (+) the pass adds to the sync it fills. (1) A pass began while the last one
// had not ended: that one was cut short and the sync it filled can never be
// complete, so it is thrown away. (2) The next sync held already: rather
// than merging two sets of changes, the whole table follows the active sync.

void SyncStateMachine::refresh_started(std::int64_t count, bool initial) {
  if (sync_ != SyncState::idle) {
    if (sync_active() && stop_requested())
      log_->debug("sync_start aborted");
    else
      log_->debug("sync_start deferred: this refresh goes out after the sync being sent ({})",
                  to_string(sync_));
  }
  switch (sync_) {
    case SyncState::idle:
      begin_active(start_of(count, initial));
      sync_ = SyncState::filling;
      return;
    case SyncState::filling:
    case SyncState::table_after_pass:
    case SyncState::table_owed:
      discard_syncs();
      sync_ = SyncState::table_after_pass;
      return;
    case SyncState::sending:
      next_messages_ = start_of(count, initial);
      sync_ = SyncState::next_filling;
      return;
    case SyncState::next_filling:
    case SyncState::next_ready:
    case SyncState::next_table_after_pass:
    case SyncState::next_table_owed:
      next_messages_.clear();
      sync_ = SyncState::next_table_after_pass;
      return;
  }
}

void SyncStateMachine::batch_processed(std::vector<pool::Plot> plots, bool final) {
  switch (sync_) {
    case SyncState::filling:
      add(messages_, sync_id_, ProtocolMessageTypes::plot_sync_loaded, PlotListArgs{std::move(plots), final});
      return;
    case SyncState::next_filling:
      add(next_messages_, 0, ProtocolMessageTypes::plot_sync_loaded, PlotListArgs{std::move(plots), final});
      return;
    case SyncState::next_table_after_pass:
    case SyncState::table_after_pass: return;  // the whole table goes out after this pass
    default: throw ruvo::AssertionFailure();      // no sync for this pass
  }
}

void SyncStateMachine::refresh_done(PathLists lists, std::int64_t duration_seconds) {
  switch (sync_) {
    case SyncState::filling:
      add_lists(messages_, sync_id_, std::move(lists), duration_seconds);
      sync_ = SyncState::sending;
      return;
    case SyncState::next_filling:
      add_lists(next_messages_, 0, std::move(lists), duration_seconds);
      sync_ = SyncState::next_ready;
      return;
    case SyncState::next_table_after_pass: sync_ = SyncState::next_table_owed; return;
    case SyncState::table_after_pass: sync_ = SyncState::table_owed; return;
    default: throw ruvo::AssertionFailure();  // no sync for this pass
  }
}

bool SyncStateMachine::needs_table() const noexcept {
  return (sync_ == SyncState::table_owed || sync_ == SyncState::next_table_owed) && task_ == TaskState::running;
}

void SyncStateMachine::table_taken(WholeTable table) {
  switch (sync_) {
    case SyncState::table_owed:
      begin_active(queue_of(std::move(table)));
      sync_ = SyncState::sending;
      return;
    case SyncState::next_table_owed:
      next_messages_ = queue_of(std::move(table));
      sync_ = SyncState::next_ready;
      return;
    default: illegal("table_taken");
  }
}

// ---- One message on the wire --------------------------------------------------
//
//   message     message_sent  ack_timeout  acknowledged / error_answer
//   none        in_flight     illegal      stale
//   in_flight   illegal       overdue      none (the sync goes on, ends or is unrecoverable)
//   overdue     in_flight     illegal      none (a late answer still counts)
//
// A finished sync makes the next one active:
//   sending -> idle, next_filling -> filling, next_ready -> sending,
//   next_table_after_pass -> table_after_pass, next_table_owed -> table_owed.

bool SyncStateMachine::has_message_to_send() const noexcept {
  return sync_active() && message_ != MessageState::in_flight && next_message_id_ < messages_.size();
}

std::optional<MessageGenerator> SyncStateMachine::next_message() const {
  if (!has_message_to_send()) return std::nullopt;
  return messages_[next_message_id_];
}

void SyncStateMachine::message_sent(const pool::PlotSyncIdentifier& identifier) {
  if (!has_message_to_send() || identifier.sync_id.value() != sync_id_ ||
      identifier.message_id.value() != next_message_id_)
    illegal("message_sent");
  message_ = MessageState::in_flight;
}

void SyncStateMachine::ack_timeout() {
  if (message_ != MessageState::in_flight) illegal("ack_timeout");
  message_ = MessageState::overdue;
}

SyncStateMachine::Answer SyncStateMachine::acknowledged(const pool::PlotSyncIdentifier& identifier) {
  if (message_ == MessageState::none || !sync_active() || identifier.sync_id.value() != sync_id_ ||
      identifier.message_id.value() != next_message_id_)
    return Answer::stale;
  message_ = MessageState::none;
  if (messages_[next_message_id_].message_type == ProtocolMessageTypes::plot_sync_done) {
    finish_sync();
    return Answer::sync_finished;
  }
  ++next_message_id_;
  return Answer::next_message;
}

SyncStateMachine::Answer SyncStateMachine::error_answer(const pool::PlotSyncIdentifier& identifier,
                                                        const std::optional<pool::PlotSyncIdentifier>& expected) {
  if (message_ == MessageState::none || !sync_active() || identifier.sync_id.value() != sync_id_ ||
      identifier.message_id.value() != next_message_id_)
    return Answer::stale;
  message_ = MessageState::none;
  if (!expected) return Answer::unrecoverable;
  const std::size_t count = messages_.size();
  const bool all_sent = count > 0 && messages_.back().message_type == ProtocolMessageTypes::plot_sync_done &&
                        next_message_id_ == count - 1;
  if (expected->sync_id.value() == 0 && expected->message_id.value() == 0 && all_sent) {
    finish_sync();
    return Answer::sync_finished;
  }
  if (expected->sync_id.value() == sync_id_ && expected->message_id.value() < count) {
    next_message_id_ = expected->message_id.value();
    return Answer::next_message;
  }
  return Answer::unrecoverable;
}

void SyncStateMachine::bump_next_message_id() {
  if (!sync_active()) illegal("bump_next_message_id");
  ++next_message_id_;
  message_ = MessageState::none;
}

void SyncStateMachine::finish_sync() {
  SyncState after = SyncState::idle;
  switch (sync_) {
    case SyncState::sending: after = SyncState::idle; break;
    case SyncState::next_filling: after = SyncState::filling; break;
    case SyncState::next_ready: after = SyncState::sending; break;
    case SyncState::next_table_after_pass: after = SyncState::table_after_pass; break;
    case SyncState::next_table_owed: after = SyncState::table_owed; break;
    default: illegal("finish_sync");  // the done message is queued only once a pass has ended
  }
  log_->debug("_finalize_sync {}", text());
  last_sync_id_ = sync_id_;
  next_message_id_ = 0;
  messages_.clear();
  sync_id_ = 0;
  message_ = MessageState::none;
  if (after == SyncState::filling || after == SyncState::sending) begin_active(std::exchange(next_messages_, {}));
  sync_ = after;
}

// ---- Failures ---------------------------------------------------------------------
//
// reset, from any state: both syncs are thrown away and the last sync id
// forgotten; the whole table is owed: table_after_pass while a pass runs
// (filling, next_filling, next_table_after_pass, table_after_pass), else
// table_owed.

void SyncStateMachine::reset() {
  const bool pass = pass_running();
  discard_syncs();
  last_sync_id_ = 0;
  sync_ = pass ? SyncState::table_after_pass : SyncState::table_owed;
}

// ---- Queues -------------------------------------------------------------------------

std::uint64_t SyncStateMachine::new_sync_id() const {
  std::uint64_t sync_id = static_cast<std::uint64_t>(std::trunc(now_()));
  if (sync_id == last_sync_id_) ++sync_id;
  // A sync just thrown away may still have answers on the way.
  if (sync_id == discarded_sync_id_) ++sync_id;
  if (sync_id == 0) sync_id = 1;  // 0 means "no sync"
  return sync_id;
}

void SyncStateMachine::discard_syncs() {
  if (sync_id_ != 0) discarded_sync_id_ = sync_id_;
  sync_id_ = 0;
  next_message_id_ = 0;
  messages_.clear();
  next_messages_.clear();
  message_ = MessageState::none;
}

void SyncStateMachine::begin_active(std::vector<MessageGenerator> messages) {
  const std::uint64_t sync_id = new_sync_id();
  log_->debug("sync_start {}", sync_id);
  for (auto& message : messages) message.sync_id = qvrx_rs::uint64(sync_id);
  if (!messages.empty())
    if (auto* start = std::get_if<StartArgs>(&messages.front().args)) start->last_sync_id = last_sync_id_;
  sync_id_ = sync_id;
  next_message_id_ = 0;
  messages_ = std::move(messages);
  message_ = MessageState::none;
}

void SyncStateMachine::add(std::vector<MessageGenerator>& queue, std::uint64_t sync_id, ProtocolMessageTypes type,
                           PayloadArgs args) {
  queue.push_back(
      MessageGenerator{qvrx_rs::uint64(sync_id), type, qvrx_rs::uint64(queue.size()), std::move(args)});
}

void SyncStateMachine::add_lists(std::vector<MessageGenerator>& queue, std::uint64_t sync_id, PathLists lists,
                                 std::int64_t duration_seconds) {
  const auto add_batched = [&](ProtocolMessageTypes type, const std::vector<std::string>& data) {
    if (data.empty()) {
      add(queue, sync_id, type, PathListArgs{{}, true});
      return;
    }
    for (const auto& batch : util::to_batches(data, lists.batch_size))
      add(queue, sync_id, type, PathListArgs{batch.entries, batch.remaining == 0});
  };
  add_batched(ProtocolMessageTypes::plot_sync_removed, lists.removed);
  add_batched(ProtocolMessageTypes::plot_sync_invalid, lists.invalid);
  add_batched(ProtocolMessageTypes::plot_sync_keys_missing, lists.keys_missing);
  add_batched(ProtocolMessageTypes::plot_sync_duplicates, lists.duplicates);
  add(queue, sync_id, ProtocolMessageTypes::plot_sync_done, DoneArgs{duration_seconds});
}

std::vector<MessageGenerator> SyncStateMachine::start_of(std::int64_t count, bool initial) const {
  std::vector<MessageGenerator> queue;
  add(queue, 0, ProtocolMessageTypes::plot_sync_start, StartArgs{initial, 0, count, harvesting_mode_});
  return queue;
}

std::vector<MessageGenerator> SyncStateMachine::queue_of(WholeTable table) const {
  std::vector<MessageGenerator> queue = start_of(table.plot_count, true);
  for (auto& [plots, remaining] : table.batches)
    add(queue, 0, ProtocolMessageTypes::plot_sync_loaded, PlotListArgs{std::move(plots), remaining == 0});
  table.lists.removed.clear();
  add_lists(queue, 0, std::move(table.lists), 0);
  return queue;
}

}  // namespace ruvo::plot_sync
