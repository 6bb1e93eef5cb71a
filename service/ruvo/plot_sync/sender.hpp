#pragma once
// Sender: reports the harvester's plot list to the pool as numbered syncs of
// plot-sync messages, one message in flight at a time: each waits for the
// pool's plot_sync_response before the next one goes out.
//
// One sync per plot-refresh pass: plot_sync_start (message id 0), a
// plot_sync_loaded per batch that loaded plots (and always one for the last
// batch), then the removed, invalid, keys-missing and duplicates path lists
// (each cut into messages of at most the refresh batch size; an empty list
// still sends one empty final message) and plot_sync_done (highest id).
//
// A sync that is being sent is always sent to its end (or thrown away by a
// failure, see below). A refresh pass that begins meanwhile is held as the
// next sync and goes out right after it; if yet another pass begins before
// that, the whole plot table, taken when that pass ends, follows instead. So
// at most two syncs are held in memory. The states and what every event does
// to them are SyncStateMachine's (sync_state_machine.hpp).
//
// Two threads use a Sender:
// - the plot-refresh thread calls sync_start, process_batch and sync_done.
//   They only queue messages under the sender's lock and never wait for the
//   network, so a slow or silent pool never holds up plot loading.
// - the event loop runs everything else: the send task, the responses, the
//   connection and the lifecycle.
//
// Callers on the event loop (the harvester):
// - on the pool's harvester handshake: set_connection(...), then
//   co_await start(); then start the plot manager's refreshing;
// - every plot_sync_response message: set_response(response);
// - when the pool connection closes: stop(), then start await_closed() as a
//   task of its own, then stop the plot manager's refreshing;
// - at shutdown, after the plot manager has stopped: stop(), then
//   co_await await_closed().
//
// Lifetime: the plot source and the Sender must outlive the send task and
// every refresh-thread call; destroy the Sender only after await_closed()
// (the destructor never waits).
//
// Failures on the event loop are logged, never passed to the pool: the
// sender resets (throws the queued syncs away) and, while its send task runs,
// queues the whole plot table again as a new sync (when the refresh pass in
// progress ends, if there is one: its table is still changing).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/plot_sync/expected_response.hpp"
#include "ruvo/plot_sync/message_generator.hpp"
#include "ruvo/plot_sync/plot_source.hpp"
#include "ruvo/plot_sync/sync_connection.hpp"
#include "ruvo/plot_sync/sync_state_machine.hpp"
#include "ruvo/plot_sync/util.hpp"
#include "ruvo/plotting/plot_records.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/protocols/harvester_protocol.hpp"

namespace ruvo::plot_sync {

// Waits of the sender; shorter values serve tests.
struct SenderOptions {
  // Between two looks at the queue while nothing is to be sent.
  std::chrono::milliseconds poll_interval{100};
  // How long one message waits for its response.
  std::chrono::milliseconds response_timeout{Constants::message_timeout * 1000};
  // The pause after a message that failed (no response, send failure, reset).
  std::chrono::milliseconds failure_pause{Constants::message_timeout * 1000};
  // Identifier timestamps, sync ids and the age of responses.
  WallClock wall_clock = system_wall_clock;
};

// The pool's Plot record of a loaded plot: the prover's file name, k size,
// plot id and compression level, the two public keys, the file size and the
// modification time truncated to whole seconds. A plot without a pool public
// key (a pool contract plot) fails with ruvo::ValueError; so does a value
// that does not fit its field.
std::vector<pool::Plot> convert_plot_info_list(const std::vector<plotting::PlotInfo>& plot_infos);

class Sender {
 public:
  // `plot_manager` is not owned. Nothing starts here.
  Sender(PlotSource& plot_manager, plotting::HarvestingMode harvesting_mode, SenderOptions options = {});
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // ---- Event loop -----------------------------------------------------------

  // Starts the send task on the calling coroutine's executor. A stop still
  // pending for an older task is first waited out (await_closed). When the
  // plot manager's initial refresh is over, or a sync is queued, the whole
  // plot table is queued as a new initial sync (a reconnection); during the
  // initial refresh nothing is queued: that refresh reports every plot.
  // AlreadyStartedError when a send task runs and no stop is pending.
  boost::asio::awaitable<void> start();

  // Asks the send task to end; it ends at its next step (a response wait or
  // pause in progress is cut short; an unanswered message counts as not
  // acknowledged). No effect on the queue.
  void stop();

  // Waits for the send task to end (if there is one), then drops it, clears
  // the queue and the ids, and clears the stop request. A refresh pass still
  // reporting after this fails its next call (the harvester stops the
  // refreshing before the close runs).
  boost::asio::awaitable<void> await_closed();

  // The link the messages go to, from the next send on. The peer must have
  // finished its handshake (ruvo::AssertionFailure otherwise) as a farmer
  // (InvalidConnectionTypeError(actual, FARMER) otherwise; the stored link
  // stays). A null pointer: ruvo::ValueError.
  void set_connection(std::shared_ptr<SyncConnection> connection);

  // Offers a plot_sync_response of the pool. Accepted (true) only when a
  // message is in flight, the response is at most Constants::message_timeout
  // seconds old (by its identifier's timestamp) and matches the awaited sync
  // id, message id and message type; otherwise a warning and false. An
  // accepted response that carries an error is handled by the send task.
  bool set_response(const pool::PlotSyncResponse& response);
  // The same for the peer protocol's record of the same layout.
  bool set_response(const protocols::PlotSyncResponse& response);

  // Moves on to the next queued message.
  void bump_next_message_id();

  // True while a link is stored (it may have closed since).
  bool connected() const noexcept { return static_cast<bool>(connection_); }

  // ---- Plot-refresh thread (any thread) ------------------------------------

  // A refresh pass begins; `count` is the number of plot files it found and
  // `initial` the plot manager's initial-refresh flag. Queues the start
  // message of a new sync (its id: the clock's whole seconds, one more when
  // that equals the last finished sync's id). Never waits: while a sync is
  // being sent, this pass is held as the next sync (see above).
  void sync_start(std::int64_t count, bool initial);

  // A batch of the pass has been processed: `loaded` holds its newly loaded
  // plots, `remaining` the files still to process. Queues one loaded message
  // (final when remaining is 0) unless the batch loaded nothing and files
  // remain. Fails with the conversion's ruvo::ValueError (see
  // convert_plot_info_list), or with ruvo::AssertionFailure when no sync is
  // active for this pass; nothing is queued then.
  void process_batch(const std::vector<plotting::PlotInfo>& loaded, std::int64_t remaining);

  // The pass has ended: `removed` holds the paths it dropped from the plot
  // table, `duration` its processing time in seconds. Queues the four path
  // lists (removed; the plot manager's invalid, keys-missing and duplicate
  // paths) and the done message (duration truncated, at least 0).
  // ruvo::AssertionFailure when no sync is active for this pass.
  void sync_done(const std::vector<std::filesystem::path>& removed, double duration);

  // ---- Queries (any thread) -------------------------------------------------

  // A sync is being queued or sent.
  bool sync_active() const;
  // "sync_id 0, next_message_id 0, messages 0".
  std::string text() const;

  qvrx_rs::uint64 sync_id() const;
  qvrx_rs::uint64 next_message_id() const;
  qvrx_rs::uint64 last_sync_id() const;
  std::size_t message_count() const;
  // A copy of the queued messages of the sync being sent (tests and
  // diagnostics), and the number held for the sync after it.
  std::vector<MessageGenerator> messages() const;
  std::size_t next_message_count() const;
  SyncState sync_state() const;
  bool stop_requested() const;
  plotting::HarvestingMode harvesting_mode() const noexcept { return harvesting_mode_; }

  // ---- Event loop queries ---------------------------------------------------
  bool has_task() const noexcept;
  const std::optional<ExpectedResponse>& expected_response() const noexcept { return response_; }

 private:
  struct Loop;  // the send task and its wake-up timer (event loop only)

  // The send task's body and its steps.
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<bool> send_next_message();
  boost::asio::awaitable<bool> wait_for_response();
  // Sleeps up to `duration`; stop() and set_response() cut it short. A stop
  // already requested returns at once.
  boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);
  void wake() noexcept;
  // Logs `text` as a warning, resets and gives false.
  bool failed(const std::string& text);
  // Acts on the accepted response to the message sent with `sent`.
  bool handle_response(const pool::PlotSyncIdentifier& sent);

  // Throws the queued syncs away; the whole table goes out again (at once,
  // or when the refresh pass in progress ends).
  void reset();

  // ---- Under mutex_ ----------------------------------------------------------
  // Takes the whole plot table when the machine owes it. A failure (a plot
  // that cannot be converted) leaves it owed and propagates.
  void take_table_locked();
  PathLists current_lists_locked(std::vector<std::string> removed) const;

  PlotSource& plot_manager_;
  const plotting::HarvestingMode harvesting_mode_;
  const SenderOptions options_;
  Logger log_;

  // Event loop only.
  std::shared_ptr<SyncConnection> connection_;
  std::optional<ExpectedResponse> response_;
  std::unique_ptr<Loop> loop_;

  // The sync state, shared by the refresh thread and the event loop.
  mutable std::mutex mutex_;
  SyncStateMachine machine_;
};

}  // namespace ruvo::plot_sync
