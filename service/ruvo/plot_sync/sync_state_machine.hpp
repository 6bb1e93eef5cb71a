#pragma once
// SyncStateMachine: everything the plot-sync sender knows about its syncs,
// as three small state enums with one transition function per event.
//
// - TaskState: the send task's lifecycle (start, stop, close).
// - SyncState: the sync being sent (the "active" sync, its id not 0) and the
//   sync that goes out once the active one has been acknowledged to its end
//   (the "next" sync), together with the refresh pass that fills them. A
//   refresh that begins while a sync is being sent never touches it: its
//   changes are held as the next sync. Should a further refresh begin before
//   that next sync went out, the two sets of changes are not merged: the
//   whole plot table, taken when that refresh ends, becomes the next sync.
//   So at most two syncs are held, and an active sync is given up only by a
//   failure (reset) or the close.
// - MessageState: the message of the active sync that awaits its answer.
//
// Events (each is one member function below; the tables in the .cpp file
// list what every state does with it):
//   start, stop, closed                       send task lifecycle
//   refresh_started, batch_processed,
//   refresh_done                              the refresh thread's pass
//   table_taken                               the whole plot table, when owed
//   message_sent, ack_timeout, acknowledged,
//   error_answer                              one message on the wire
//   reset                                     a failure: throw the syncs away
//
// An event that its state does not allow throws ruvo::AssertionFailure and
// changes nothing. An answer for a message that is not awaited (late, or of a
// sync thrown away) is no error: it gives Answer::stale and changes nothing.
//
// Not thread-safe: the Sender calls it under its own lock only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
#include "ruvo/plot_sync/message_generator.hpp"
#include "ruvo/pool/harvester_protocol.hpp"

namespace ruvo::plot_sync {

enum class TaskState {
  not_started,   // no send task
  running,       // the send task runs
  stopping,      // the send task runs and has been asked to end
  stop_pending,  // a stop was asked for while no task ran; the close clears it
};

enum class SyncState {
  idle,                   // no sync; nothing owed
  filling,                // active sync; the refresh pass that began it still adds to it
  sending,                // active sync fully queued; no pass runs
  next_filling,           // active sync fully queued; a pass fills the next sync
  next_ready,             // active and next sync fully queued
  next_table_after_pass,  // active fully queued; when the running pass ends, the whole table is the next sync
  next_table_owed,        // active fully queued; the whole table is to be taken as the next sync
  table_after_pass,       // no active sync; when the running pass ends, the whole table is queued
  table_owed,             // no active sync; the whole table is to be queued (once a send task runs)
};

enum class MessageState {
  none,       // nothing awaits an answer: the message at next_message_id goes out when queued
  in_flight,  // the message at next_message_id was sent and awaits its answer
  overdue,    // its wait gave up; a late answer still counts until it is sent again
};

std::string_view to_string(TaskState state);
std::string_view to_string(SyncState state);
std::string_view to_string(MessageState state);

// What the refresh pass's end reports besides the removed paths: the plot
// manager's current lists and the refresh batch size that cuts them.
struct PathLists {
  std::vector<std::string> removed;
  std::vector<std::string> invalid;
  std::vector<std::string> keys_missing;
  std::vector<std::string> duplicates;
  std::int64_t batch_size = 300;
};

// The whole plot table as one initial sync: the loaded plots cut into
// batches (each with the count still remaining after it), the lists and no
// removed paths.
struct WholeTable {
  std::int64_t plot_count = 0;
  std::vector<std::pair<std::vector<pool::Plot>, std::int64_t>> batches;
  PathLists lists;
};

class SyncStateMachine {
 public:
  // The outcome of an answer of the pool.
  enum class Answer {
    stale,          // not the awaited message's: ignored
    next_message,   // the sync goes on (the next message, or the one the pool named)
    sync_finished,  // the done message was acknowledged (or counts as such)
    unrecoverable,  // an error answer no recovery covers: the caller resets
  };

  // `now` gives the wall clock (sync ids); `harvesting_mode` goes into each
  // start message; `log` takes the debug lines.
  SyncStateMachine(WallClock now, std::int64_t harvesting_mode, Logger log);

  // ---- Send task lifecycle --------------------------------------------------
  // A send task was created. `initial_refresh`: the plot manager's first
  // refresh is still running (it reports every plot itself). Unless that
  // holds with no sync active, whatever is queued is thrown away and the
  // whole table is owed (taken at once, or when a running pass ends).
  void start(bool initial_refresh);
  void stop();
  // The send task has ended (or none ran): everything is cleared, passes
  // included; the harvester has stopped refreshing by then.
  void closed();

  // ---- The refresh thread's pass ------------------------------------------
  // A refresh pass begins with `count` plot files. `duration_seconds` of
  // refresh_done is already whole and not negative.
  void refresh_started(std::int64_t count, bool initial);
  void batch_processed(std::vector<pool::Plot> plots, bool final);
  void refresh_done(PathLists lists, std::int64_t duration_seconds);

  // Whether the whole table must be taken now (table_taken), which is the
  // case while it is owed and a send task runs.
  bool needs_table() const noexcept;
  void table_taken(WholeTable table);

  // ---- One message on the wire ---------------------------------------------
  // The message to send now, if any: the active sync's entry at
  // next_message_id, unless one is in flight or it is not queued yet.
  std::optional<MessageGenerator> next_message() const;
  bool has_message_to_send() const noexcept;
  // `identifier` (generated from next_message()) went out.
  void message_sent(const pool::PlotSyncIdentifier& identifier);
  // The wait for the answer gave up.
  void ack_timeout();
  // An answer without error for the message sent with `identifier`.
  Answer acknowledged(const pool::PlotSyncIdentifier& identifier);
  // An answer with an error that names `expected` (or nothing).
  Answer error_answer(const pool::PlotSyncIdentifier& identifier,
                      const std::optional<pool::PlotSyncIdentifier>& expected);
  // Moves on to the next queued message (no answer involved).
  void bump_next_message_id();

  // ---- Failures ---------------------------------------------------------------
  // Throws the active and the next sync away; the whole table is owed.
  void reset();

  // ---- Queries -------------------------------------------------------------------
  TaskState task() const noexcept { return task_; }
  SyncState sync() const noexcept { return sync_; }
  MessageState message() const noexcept { return message_; }
  bool stop_requested() const noexcept;
  bool sync_active() const noexcept;
  // "sync_id 0, next_message_id 0, messages 0" (the active sync).
  std::string text() const;
  std::uint64_t sync_id() const noexcept { return sync_id_; }
  std::uint64_t next_message_id() const noexcept { return next_message_id_; }
  std::uint64_t last_sync_id() const noexcept { return last_sync_id_; }
  const std::vector<MessageGenerator>& messages() const noexcept { return messages_; }
  const std::vector<MessageGenerator>& next_messages() const noexcept { return next_messages_; }

 private:
  [[noreturn]] void illegal(std::string_view event) const;
  bool pass_running() const noexcept;
  std::uint64_t new_sync_id() const;
  void discard_syncs();
  void begin_active(std::vector<MessageGenerator> messages);
  void finish_sync();
  // Appends to a sync's queue; the message id is the position. The next
  // sync's entries carry sync id 0 until it becomes active.
  static void add(std::vector<MessageGenerator>& queue, std::uint64_t sync_id, protocols::ProtocolMessageTypes type,
                  PayloadArgs args);
  static void add_lists(std::vector<MessageGenerator>& queue, std::uint64_t sync_id, PathLists lists,
                        std::int64_t duration_seconds);
  std::vector<MessageGenerator> start_of(std::int64_t count, bool initial) const;
  std::vector<MessageGenerator> queue_of(WholeTable table) const;

  WallClock now_;
  std::int64_t harvesting_mode_;
  Logger log_;

  TaskState task_ = TaskState::not_started;
  SyncState sync_ = SyncState::idle;
  MessageState message_ = MessageState::none;

  std::uint64_t sync_id_ = 0;  // the active sync's; 0 when none is active
  std::uint64_t next_message_id_ = 0;
  std::vector<MessageGenerator> messages_;       // the active sync
  std::vector<MessageGenerator> next_messages_;  // the next sync (its entries' sync id 0 until it becomes active)
  std::uint64_t last_sync_id_ = 0;               // the last sync acknowledged to its end; 0 after a reset
  std::uint64_t discarded_sync_id_ = 0;          // the last sync thrown away: late answers may still name it
};

}  // namespace ruvo::plot_sync
