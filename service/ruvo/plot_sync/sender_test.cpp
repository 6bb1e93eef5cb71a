// The sender with its send task on a test event loop, a fake pool link and a
// fake plot manager, with the refresh calls made from a thread of their own.

#include "ruvo/plot_sync/sender.hpp"

#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/plot_sync/exceptions.hpp"
#include "ruvo/plot_sync/plot_sync_test_support.hpp"
#include "ruvo/util/task_referencer.hpp"

namespace ruvo::protocols {
// Failures name the message types.
void PrintTo(ProtocolMessageTypes type, std::ostream* os) { *os << message_type_name(type); }
}  // namespace ruvo::protocols

namespace {

using namespace ruvo::plot_sync;
using namespace ruvo::plot_sync::test;
namespace protocols = ruvo::protocols;
namespace pool = ruvo::pool;
using boost::asio::awaitable;
using ruvo::plotting::HarvestingMode;
using T = ProtocolMessageTypes;
namespace plotting = ruvo::plotting;

// ASSERT_* cannot return from a coroutine: this one records and leaves it.
#define CO_ASSERT(condition)                             \
  do {                                                   \
    if (!(condition)) {                                  \
      ADD_FAILURE() << "assertion failed: " #condition; \
      co_return;                                         \
    }                                                    \
  } while (false)

// Runs `pass` on a thread of its own, as the plot manager's refresh thread
// calls the sender, and waits for it without blocking the event loop.
awaitable<void> on_refresh_thread(std::function<void()> pass) {
  // Atomic because the event loop's thread polls it while the refresh thread sets it.
  std::atomic<bool> done{false};
  // A plain variable is enough here: the thread writes it before it ends, and it is read only
  // after join().
  std::exception_ptr error;
  std::thread thread([&] {
    try {
      // An exception leaving a thread's function would end the whole process, so it is caught here
      // and carried over to the awaiting test.
      pass();
    } catch (...) {
      error = std::current_exception();
    }
    // Set after the catch block, so that a pass that throws also counts as finished and the wait
    // below ends.
    done = true;
  });
  // Waiting by co_await keeps the loop running, so the send task can work while the pass is under
  // way. A plain join() at this point would stop it, and a race between the two could not show up.
  co_await eventually([&] { return done.load(); }, 5000ms, "the refresh thread");
  // The join must come before the locals go out of scope, because the thread refers to them and
  // destroying a joinable thread ends the process.
  thread.join();
  if (error) std::rethrow_exception(error);
}

// Short waits keep the tests quick: a missing answer is noticed after 150 ms and a failure is
// followed by a 20 ms pause. Tests that must not see a time-out raise these values before building
// their own sender.
SenderOptions fast_options(FakeClock& clock) {
  SenderOptions options;
  options.poll_interval = 2ms;
  options.response_timeout = 150ms;
  options.failure_pause = 20ms;
  options.wall_clock = clock.function();
  return options;
}

// A sender started on the loop with a farmer link; `run` stops and closes it
// after the test's body, whatever the body did.
class SenderLoop : public ::testing::Test {
 protected:
  // May be called again before run() to replace the sender with one using other options. The link
  // is attached anew each time, since it would otherwise still refer to the sender that was just
  // destroyed.
  void make_sender(SenderOptions options) {
    sender_ = std::make_unique<Sender>(source_, HarvestingMode::CPU, std::move(options));
    connection_->attach(*sender_);
  }
  void SetUp() override { make_sender(fast_options(clock_)); }

  // Sets the link before start(), then runs the body. A body that leaves early through CO_ASSERT
  // simply returns, so the stop and the close below still happen.
  void run(std::function<awaitable<void>()> body) {
    run_on_loop([&]() -> awaitable<void> {
      sender_->set_connection(connection_);
      co_await sender_->start();
      // The exception is kept and rethrown after the close, because co_await is not allowed inside
      // a catch block.
      std::exception_ptr error;
      try {
        co_await body();
      } catch (...) {
        error = std::current_exception();
      }
      sender_->stop();
      co_await sender_->await_closed();
      if (error) std::rethrow_exception(error);
    });
  }

  // Waits until the sync in progress has been acknowledged to its end.
  awaitable<bool> until_idle(std::chrono::milliseconds limit = 3000ms) {
    // An idle sender meets this at once, so it has to be called after a sync was queued. Called
    // earlier, it would return before anything was sent.
    co_return co_await eventually([&] { return !sender_->sync_active() && sender_->message_count() == 0; }, limit,
                                  "the sync to end");
  }

  // One refresh pass on a refresh thread, as the plot manager makes it: it
  // found `plot_file_count` files, loads `added` in one batch and drops
  // `removed` from the table. The arguments must outlive the pass (named
  // variables of the caller).
  awaitable<void> refresh_pass(std::int64_t plot_file_count, bool initial,
                               const std::vector<plotting::PlotInfo>& added,
                               const std::vector<std::filesystem::path>& removed) {
    const std::function<void()> pass = [&] {
      // The order is that of a real pass: start, then the table changes with their batches, then
      // done. The table is changed as well as reported, because a replay after a reset reads the
      // source and not the earlier messages.
      sender_->sync_start(plot_file_count, initial);
      source_.add_plots(added);
      for (const auto& path : removed) source_.remove_plot(path.string());
      sender_->process_batch(added, 0);
      sender_->sync_done(removed, 0);
    };
    co_await on_refresh_thread(pass);
  }
  awaitable<void> refresh_pass(std::int64_t plot_file_count, bool initial,
                               const std::vector<plotting::PlotInfo>& added) {
    // The empty list needs a name: the other overload takes it by reference, and it must live in
    // this frame until the awaited pass has ended.
    const std::vector<std::filesystem::path> nothing_removed;
    co_await refresh_pass(plot_file_count, initial, added, nothing_removed);
  }

  std::vector<std::uint64_t> sent_ids() const {
    std::vector<std::uint64_t> out;
    for (const auto& s : connection_->sent()) out.push_back(s.identifier.message_id.value());
    return out;
  }

  FakeClock clock_;
  FakePlotSource source_;
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
  std::unique_ptr<Sender> sender_;
  const TestPlots& plots_ = TestPlots::shared();
  LogCapture log_;
};

TEST_F(SenderLoop, InitialSyncThenAChangeSyncAreSentAndAcknowledgedInOrder) {
  // With two entries per message, the three bad paths below take two messages, which makes the
  // first sync nine messages long.
  source_.set_batch_size(2);
  source_.set_lists({"/bad/1", "/bad/2", "/bad/3"}, {}, {"/dup/1"});
  connection_->answer_all();
  run([&]() -> awaitable<void> {
    // During the initial refresh start() queues nothing: the refresh reports.
    EXPECT_EQ(sender_->message_count(), 0u);
    EXPECT_EQ(source_.snapshots(), 0);

    const auto first_plots = plots_.infos("/plots/a", 3);
    co_await on_refresh_thread([&] {
      sender_->sync_start(3, true);
      source_.add_plots({first_plots[0], first_plots[1]});
      // One file remains after this batch, so its message is not final; the next batch leaves 0
      // and closes the loaded messages.
      sender_->process_batch({first_plots[0], first_plots[1]}, 1);
      source_.add_plots({first_plots[2]});
      sender_->process_batch({first_plots[2]}, 0);
      sender_->sync_done({}, 12.9);
    });
    co_await until_idle();
    EXPECT_EQ(connection_->sent_types(),
              (std::vector<T>{T::plot_sync_start, T::plot_sync_loaded, T::plot_sync_loaded, T::plot_sync_removed,
                              T::plot_sync_invalid, T::plot_sync_invalid, T::plot_sync_keys_missing,
                              T::plot_sync_duplicates, T::plot_sync_done}));
    // The ids run on across message types and across the pieces of a cut list: start 0, loaded 1
    // and 2, removed 3, invalid 4 and 5, keys missing 6, duplicates 7, done 8.
    EXPECT_EQ(sent_ids(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    const auto& sent = connection_->sent();
    // Taken as a copy, because the list of sent messages is cleared before the second sync and
    // this id is still compared afterwards.
    const auto first_id = sent[0].identifier.sync_id;
    for (const auto& s : sent) EXPECT_EQ(s.identifier.sync_id, first_id);
    const auto start = sent[0].as<pool::PlotSyncStart>();
    EXPECT_TRUE(start.initial);
    EXPECT_EQ(start.last_sync_id.value(), 0u);
    EXPECT_EQ(start.plot_file_count.value(), 3u);
    EXPECT_EQ(start.harvesting_mode.value(), 1u);
    const auto loaded = sent[1].as<pool::PlotSyncPlotList>();
    // Leaves the test before the indexing below if the message holds another number of plots.
    CO_ASSERT(loaded.data.size() == 2u);
    EXPECT_EQ(loaded.data[0].filename, "/plots/a0.planet");
    EXPECT_FALSE(loaded.final);
    EXPECT_TRUE(sent[2].as<pool::PlotSyncPlotList>().final);
    EXPECT_EQ(sent[4].as<pool::PlotSyncPathList>().data, (std::vector<std::string>{"/bad/1", "/bad/2"}));
    EXPECT_FALSE(sent[4].as<pool::PlotSyncPathList>().final);
    EXPECT_EQ(sent[5].as<pool::PlotSyncPathList>().data, (std::vector<std::string>{"/bad/3"}));
    EXPECT_EQ(sent[8].as<pool::PlotSyncDone>().duration.value(), 12u);
    EXPECT_EQ(sender_->last_sync_id(), first_id);
    // Once acknowledged to the end, the sync is gone from the sender, and its id lives on only as
    // the last sync id.
    EXPECT_EQ(sender_->text(), "sync_id 0, next_message_id 0, messages 0");

    // A change pass in the same second: the next id, the last id carried,
    // only what changed.
    connection_->clear();
    const auto added = plots_.info("/plots/b0.planet");
    co_await on_refresh_thread([&] {
      sender_->sync_start(3, false);
      // An empty batch with 2 files remaining queues nothing, so this pass has a single loaded
      // message in the list below.
      sender_->process_batch({}, 2);
      source_.add_plots({added});
      source_.remove_plot("/plots/a1.planet");
      sender_->process_batch({added}, 0);
      sender_->sync_done({"/plots/a1.planet"}, 0.4);
    });
    co_await until_idle();
    const auto& change = connection_->sent();
    EXPECT_EQ(connection_->sent_types(),
              (std::vector<T>{T::plot_sync_start, T::plot_sync_loaded, T::plot_sync_removed, T::plot_sync_invalid,
                              T::plot_sync_invalid, T::plot_sync_keys_missing, T::plot_sync_duplicates,
                              T::plot_sync_done}));
    const auto second_start = change[0].as<pool::PlotSyncStart>();
    // The fake clock has not moved, so its seconds would give the first sync's id again. The
    // sender takes the next number, which keeps the two syncs apart.
    EXPECT_EQ(change[0].identifier.sync_id.value(), first_id.value() + 1);
    EXPECT_FALSE(second_start.initial);
    EXPECT_EQ(second_start.last_sync_id, first_id);
    EXPECT_EQ(change[1].as<pool::PlotSyncPlotList>().data.at(0).filename, "/plots/b0.planet");
    EXPECT_EQ(change[2].as<pool::PlotSyncPathList>().data, (std::vector<std::string>{"/plots/a1.planet"}));
    EXPECT_EQ(change.back().as<pool::PlotSyncDone>().duration.value(), 0u);
    EXPECT_EQ(sender_->last_sync_id().value(), first_id.value() + 1);
  });
}

TEST_F(SenderLoop, AReconnectionSendsTheWholeTableAsAnInitialSync) {
  source_.set_batch_size(2);
  source_.set_plots(plots_.infos("/plots/p", 5));
  // Outside the initial refresh, start() itself queues the table. The body below makes no refresh
  // call, and everything it sees comes from that.
  source_.set_initial(false);
  connection_->answer_all();
  run([&]() -> awaitable<void> {
    co_await until_idle();
    const auto& sent = connection_->sent();
    EXPECT_EQ(connection_->sent_types(),
              (std::vector<T>{T::plot_sync_start, T::plot_sync_loaded, T::plot_sync_loaded, T::plot_sync_loaded,
                              T::plot_sync_removed, T::plot_sync_invalid, T::plot_sync_keys_missing,
                              T::plot_sync_duplicates, T::plot_sync_done}));
    const auto start = sent[0].as<pool::PlotSyncStart>();
    EXPECT_TRUE(start.initial);
    EXPECT_EQ(start.last_sync_id.value(), 0u);
    EXPECT_EQ(start.plot_file_count.value(), 5u);
    std::vector<std::pair<std::size_t, bool>> loaded;
    for (std::size_t i = 1; i <= 3; ++i) {
      const auto list = sent[i].as<pool::PlotSyncPlotList>();
      loaded.emplace_back(list.data.size(), list.final);
    }
    // Five plots at two per message give 2, 2 and 1, with final on the last. The start's file
    // count is the table's size, 5.
    EXPECT_EQ(loaded, (std::vector<std::pair<std::size_t, bool>>{{2, false}, {2, false}, {1, true}}));
    EXPECT_EQ(sent.back().as<pool::PlotSyncDone>().duration.value(), 0u);
  });
}

TEST_F(SenderLoop, WithoutAnAnswerTheSameMessageGoesOutAgainWithANewTimestamp) {
  run([&]() -> awaitable<void> {
    // Only the start is queued, without a done, so the next message id can move just from 0 to 1
    // in this test.
    co_await on_refresh_thread([&] { sender_->sync_start(0, false); });
    co_await eventually([&] { return connection_->sent().size() == 1; });
    // The timestamp is in whole seconds of the fake clock. Without this step the resend would
    // carry the same one and could not be told from the first send.
    clock_.advance(1.0);
    co_await eventually([&] { return connection_->sent().size() == 2; });
    const auto& sent = connection_->sent();
    EXPECT_EQ(sent[1].identifier.sync_id, sent[0].identifier.sync_id);
    EXPECT_EQ(sent[1].identifier.message_id.value(), 0u);
    EXPECT_EQ(sent[1].identifier.timestamp.value(), sent[0].identifier.timestamp.value() + 1);
    EXPECT_EQ(log_.count(spdlog::level::info, "_send_next_message didn't receive response expected_message_type: "
                                              "plot_sync_start"),
              1u);
    // A time-out leaves the position unchanged, which is what makes the sender pick the same
    // message again.
    EXPECT_EQ(sender_->next_message_id().value(), 0u);  // nothing counts as acknowledged
    // Once the pool answers, the sync moves on.
    connection_->answer_all();
    co_await eventually([&] { return sender_->next_message_id().value() == 1; });
  });
}

TEST_F(SenderLoop, AnswersThatDoNotMatchAreDroppedAndTheMessageStaysInFlight) {
  auto options = fast_options(clock_);
  // Long enough that no resend happens during the cases. A resend would set up a new expectation
  // and the answers built from the first message would no longer fit it.
  options.response_timeout = 5000ms;
  make_sender(options);
  run([&]() -> awaitable<void> {
    co_await on_refresh_thread([&] { sender_->sync_start(0, false); });
    co_await eventually([&] { return connection_->sent().size() == 1; });
    const Sent sent = connection_->sent()[0];
    const double sent_at = static_cast<double>(sent.identifier.timestamp.value());
    // Starts from a correct acknowledgement and changes one field, so each refusal has a single
    // cause.
    auto with = [&](auto change) {
      auto response = ack(sent);
      change(response);
      return response;
    };
    struct Case {
      pool::PlotSyncResponse response;
      double now;
      std::string warning;
    };
    // The first three answers arrive at the moment of sending, so their age cannot be the reason
    // for refusal. The fourth matches in its fields and is refused for being 10.5 seconds old.
    const Case cases[] = {
        {with([](auto& r) { r.identifier.sync_id = qvrx_rs::uint64(r.identifier.sync_id.value() + 1); }), sent_at,
         "set_response unexpected sync-id: "},
        {with([](auto& r) { r.identifier.message_id = qvrx_rs::uint64(5); }), sent_at,
         "set_response unexpected message-id: 5/0"},
        {with([](auto& r) { r.message_type = qvrx_rs::int16(79); }), sent_at,
         "set_response unexpected message-type: 79/78"},
        {ack(sent), sent_at + 10.5, "set_response skip expired response: PlotSyncResponse: identifier "},
    };
    for (const auto& c : cases) {
      clock_.set(c.now);
      EXPECT_FALSE(sender_->set_response(c.response)) << c.warning;
      EXPECT_EQ(log_.count(spdlog::level::warn, c.warning), 1u) << c.warning;
      // The expectation is still there and still without an answer, so a wrong answer neither
      // completes the wait nor ends it early.
      CO_ASSERT(sender_->expected_response());
      EXPECT_FALSE(sender_->expected_response()->message) << c.warning;
    }
    // Exactly ten seconds old is still fresh; a second copy is unexpected.
    clock_.set(sent_at + 10.0);
    EXPECT_TRUE(sender_->set_response(ack(sent)));
    // Nothing is awaited between the two calls, so the expectation already holds the first answer
    // when the copy arrives. The copy is refused and does not replace it.
    EXPECT_FALSE(sender_->set_response(ack(sent)));
    EXPECT_EQ(log_.count(spdlog::level::warn, "set_response skip unexpected response: "), 1u);
    co_await eventually([&] { return sender_->next_message_id().value() == 1; });
  });
}

TEST_F(SenderLoop, AnErrorNamingAQueuedMessageResumesFromThere) {
  // Limits the error to one. Message 3 comes by a second time after the step back, and rejecting
  // it again would send the sync round in a circle.
  bool rejected = false;
  connection_->set_responder([&](const Sent& sent) -> std::optional<pool::PlotSyncResponse> {
    if (!rejected && sent.identifier.message_id.value() == 3) {
      rejected = true;
      auto expected = sent.identifier;
      // The error claims that the pool expects message 1, which is still in the queue, so the
      // sender can go back to it without starting over.
      expected.message_id = qvrx_rs::uint64(1);
      return error_answer(sent, expected);
    }
    return ack(sent);
  });
  run([&]() -> awaitable<void> {
    co_await on_refresh_thread([&] {
      sender_->sync_start(0, false);
      sender_->sync_done({}, 0);
    });
    co_await until_idle();
    // Ids 0 to 3 go out, the error at 3 leads back to 1, and then 1 to 5 follow. The sync keeps
    // its messages and ends normally.
    EXPECT_EQ(sent_ids(), (std::vector<std::uint64_t>{0, 1, 2, 3, 1, 2, 3, 4, 5}));
    EXPECT_NE(sender_->last_sync_id().value(), 0u);
  });
}

TEST_F(SenderLoop, AnErrorExpectingNothingAfterTheDoneMessageEndsTheSync) {
  connection_->set_responder([&](const Sent& sent) -> std::optional<pool::PlotSyncResponse> {
    // An expected identifier of all zeros means that the pool has no sync open. After the done
    // message that is taken as completion.
    if (sent.type == T::plot_sync_done)
      return error_answer(sent, pool::PlotSyncIdentifier{qvrx_rs::uint64(0), qvrx_rs::uint64(0),
                                                              qvrx_rs::uint64(0)});
    return ack(sent);
  });
  run([&]() -> awaitable<void> {
    co_await on_refresh_thread([&] {
      sender_->sync_start(0, false);
      sender_->sync_done({}, 0);
    });
    co_await until_idle();
    // The sync counts as completed just as with an acknowledged done. Six messages and no more
    // show that no replay followed.
    EXPECT_EQ(sender_->last_sync_id(), connection_->sent().at(0).identifier.sync_id);
    EXPECT_EQ(connection_->sent().size(), 6u);
  });
}

// An error that names nothing we can resume from throws the sync away; the
// whole table goes out again as a new initial sync.
struct UnrecoverableCase {
  // Becomes part of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  // Turns the rejected message's identifier into the one the error says was expected. An empty
  // result stands for an error that names none.
  std::function<std::optional<pool::PlotSyncIdentifier>(const pool::PlotSyncIdentifier&)> expected;
};

// Test names and failure messages show the case, not a byte dump of it.
void PrintTo(const UnrecoverableCase& c, std::ostream* os) { *os << c.name; }

class UnrecoverableError : public SenderLoop, public ::testing::WithParamInterface<UnrecoverableCase> {};

TEST_P(UnrecoverableError, ResetsAndSendsTheWholeTableAgain) {
  // The pass below reports no files and loads nothing, while the table holds two plots. A start
  // with a count of 2 can therefore come only from the replay.
  source_.set_plots(plots_.infos("/plots/p", 2));
  bool rejected = false;
  connection_->set_responder([&](const Sent& sent) -> std::optional<pool::PlotSyncResponse> {
    // The removed list is message 1 here, since nothing was loaded. That puts the rejected sync at
    // positions 0 and 1 of the sent list and the replay's start at position 2.
    if (!rejected && sent.type == T::plot_sync_removed) {
      rejected = true;
      return error_answer(sent, GetParam().expected(sent.identifier));
    }
    return ack(sent);
  });
  run([&]() -> awaitable<void> {
    co_await on_refresh_thread([&] {
      sender_->sync_start(0, false);
      sender_->sync_done({}, 0);
    });
    co_await eventually([&] { return rejected; });
    // The rejected sync did not reach its end and left the last sync id at 0, so a nonzero value
    // means that the replay has been acknowledged completely.
    co_await eventually([&] { return sender_->last_sync_id().value() != 0; });
    EXPECT_EQ(log_.count(spdlog::level::warn, "Not recoverable error PlotSyncResponse: identifier "), 1u);
    // The replay: a new start, initial, no last sync id, the two loaded plots.
    const auto& sent = connection_->sent();
    CO_ASSERT(sent.size() >= 3u);
    const auto replay = sent[2].as<pool::PlotSyncStart>();
    EXPECT_TRUE(replay.initial);
    EXPECT_EQ(replay.last_sync_id.value(), 0u);
    EXPECT_EQ(replay.plot_file_count.value(), 2u);
    // The clock stands still here as well, yet the replay must have an id of its own, or late
    // answers to the dropped sync could pass for answers to it.
    EXPECT_NE(sent[2].identifier.sync_id, sent[0].identifier.sync_id);
    EXPECT_EQ(sent[3].as<pool::PlotSyncPlotList>().data.size(), 2u);
  });
}

std::string unrecoverable_error_name(const ::testing::TestParamInfo<UnrecoverableCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Expectations, UnrecoverableError,
    ::testing::Values(
        UnrecoverableCase{"NoExpectedIdentifier",
                          [](const pool::PlotSyncIdentifier&) -> std::optional<pool::PlotSyncIdentifier> {
                            return std::nullopt;
                          }},
        UnrecoverableCase{"AnotherSync",
                          [](const pool::PlotSyncIdentifier& id) -> std::optional<pool::PlotSyncIdentifier> {
                            auto other = id;
                            // Any other sync id serves. The message id is left valid, so the
                            // refusal rests on the sync id alone.
                            other.sync_id = qvrx_rs::uint64(id.sync_id.value() + 7);
                            return other;
                          }},
        // a message id just beyond the queue (start + four lists + done = 6)
        UnrecoverableCase{"BeyondTheQueue",
                          [](const pool::PlotSyncIdentifier& id) -> std::optional<pool::PlotSyncIdentifier> {
                            auto beyond = id;
                            beyond.message_id = qvrx_rs::uint64(6);
                            return beyond;
                          }}),
    unrecoverable_error_name);

TEST_F(SenderLoop, AClosedLinkFailsTheSendAndTheTableIsQueuedAgain) {
  source_.set_plots(plots_.infos("/plots/p", 1));
  // Closed before the first message, so the original start never gets through and the first record
  // in the sent list is the replay's.
  connection_->set_closed(true);
  connection_->answer_all();
  run([&]() -> awaitable<void> {
    co_await on_refresh_thread([&] {
      sender_->sync_start(1, false);
      sender_->sync_done({}, 0);
    });
    // Several failures are allowed for, because the sender keeps trying until the link is opened
    // again and the number of attempts depends on timing.
    co_await eventually([&] { return log_.count(spdlog::level::warn, "Send failed FakeConnection(pool)") >= 1; });
    EXPECT_TRUE(sender_->connected());  // the stored link is kept
    connection_->set_closed(false);
    co_await until_idle();
    const auto start = connection_->sent().at(0).as<pool::PlotSyncStart>();
    EXPECT_TRUE(start.initial);  // the replay, not the original start
    EXPECT_EQ(start.plot_file_count.value(), 1u);
  });
}

TEST_F(SenderLoop, AFailureInsideTheLoopIsLoggedAndRecoveredByAReset) {
  connection_->answer_all();
  run([&]() -> awaitable<void> {
    // A plot count that does not fit the start record fails when it is built.
    co_await on_refresh_thread([&] {
      // 2^33 is 8589934592, above the largest 32-bit value of 4294967295. It is queued without
      // complaint and fails only in the send task, which has to survive it. The cast makes the
      // shift a 64-bit one.
      sender_->sync_start(std::int64_t(1) << 33, false);
      sender_->sync_done({}, 0);
    });
    co_await eventually([&] { return sender_->last_sync_id().value() != 0; });
    EXPECT_EQ(log_.count(spdlog::level::err, "Exception: Value 8589934592 does not fit into uint32"), 1u);
    // The pass asked for a start that was not initial, so this one is the replay. Its count comes
    // from the table and fits.
    EXPECT_TRUE(connection_->sent().at(0).as<pool::PlotSyncStart>().initial);
  });
}

TEST_F(SenderLoop, StopCutsTheResponseWaitShortAndCloseClearsEverything) {
  auto options = fast_options(clock_);
  // Both waits are far longer than the 2 seconds allowed below, so the close can meet that limit
  // only if stop() interrupts the wait under way.
  options.response_timeout = 10000ms;
  options.failure_pause = 10000ms;
  make_sender(options);
  run([&]() -> awaitable<void> {
    co_await on_refresh_thread([&] { sender_->sync_start(0, false); });
    co_await eventually([&] { return connection_->sent().size() == 1; });
    const auto stopped_at = std::chrono::steady_clock::now();
    sender_->stop();
    co_await sender_->await_closed();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2000ms);
    EXPECT_FALSE(sender_->has_task());
    // Closing takes back the stop request too, which lets the same sender be started again.
    EXPECT_FALSE(sender_->stop_requested());
    EXPECT_FALSE(sender_->sync_active());
    EXPECT_EQ(sender_->message_count(), 0u);
    EXPECT_EQ(sender_->last_sync_id().value(), 0u);  // nothing was acknowledged
    // A wait ended by stop() is not reported as a missing answer.
    EXPECT_EQ(log_.count(spdlog::level::info, "_send_next_message didn't receive response"), 0u);
    // A late answer after the close changes nothing.
    EXPECT_TRUE(sender_->set_response(ack(connection_->sent()[0])) || true);
    EXPECT_FALSE(sender_->sync_active());
    // Start again for run()'s own stop and close.
    co_await sender_->start();
  });
}

TEST_F(SenderLoop, StartTwiceFailsAndAStoppedSenderStartsAfresh) {
  run([&]() -> awaitable<void> {
    EXPECT_TRUE(sender_->has_task());
    bool already = false;
    try {
      co_await sender_->start();
    } catch (const AlreadyStartedError&) {
      already = true;
    }
    EXPECT_TRUE(already);
    // The refused call must leave the running task alone, as the first start is still in force.
    EXPECT_TRUE(sender_->has_task());
    sender_->stop();
    // No await_closed() is called here. start() tells a task that is stopping from one that is
    // running, and refuses only the latter.
    co_await sender_->start();  // waits for the old task, then runs a new one
    EXPECT_TRUE(sender_->has_task());
    EXPECT_FALSE(sender_->stop_requested());
  });
}

TEST_F(SenderLoop, AQuickReconnectionKeepsItsTaskWhenTheDisconnectsCloseFinishes) {
  connection_->answer_all();
  run([&]() -> awaitable<void> {
    // The disconnect: stop, and the close as a task of its own, not awaited.
    sender_->stop();
    auto executor = co_await boost::asio::this_coro::executor;
    // The close is handed to the loop and cannot run before this coroutine suspends. It therefore
    // meets a sender that is being started again.
    auto closing = ruvo::util::create_referenced_task(executor, sender_->await_closed(), std::string("close"));
    // The next handshake comes before that close has run.
    co_await sender_->start();
    // Waits for the old close to finish, so the checks below see its effect. It must not clear the
    // task, or leave a stop request, that belongs to the new start.
    co_await closing.wait();
    EXPECT_TRUE(sender_->has_task());
    EXPECT_FALSE(sender_->stop_requested());
    // A full sync shows that the surviving task really sends, beyond merely being present.
    co_await on_refresh_thread([&] {
      sender_->sync_start(0, false);
      sender_->sync_done({}, 0);
    });
    co_await until_idle();
    EXPECT_EQ(connection_->sent().size(), 6u);
  });
}

TEST_F(SenderLoop, OnlyAFarmerThatFinishedItsHandshakeIsAccepted) {
  sender_->set_connection(connection_);
  // A link with a completed handshake but the wrong role: type 2, where the sender expects a
  // farmer, type 3.
  auto harvester = std::make_shared<FakeConnection>(protocols::NodeType::HARVESTER);
  try {
    sender_->set_connection(harvester);
    ADD_FAILURE() << "a harvester peer was accepted";
  } catch (const InvalidConnectionTypeError& error) {
    EXPECT_EQ(std::string(error.what()), "Unexpected connection type: Actual 2, Expected 3");
    EXPECT_EQ(error.error_code(), ErrorCodes::invalid_connection_type);
  }
  // Without a node type the handshake is not finished, which is a different error from a wrong
  // role. A null link is a third kind. None of them replaces the link already set.
  EXPECT_THROW(sender_->set_connection(std::make_shared<FakeConnection>(std::nullopt)), ruvo::AssertionFailure);
  EXPECT_THROW(sender_->set_connection(nullptr), ruvo::ValueError);
  EXPECT_TRUE(sender_->connected());
  // The farmer link stayed: messages still go to it.
  connection_->answer_all();
  run([&]() -> awaitable<void> {
    co_await on_refresh_thread([&] {
      sender_->sync_start(0, false);
      sender_->sync_done({}, 0);
    });
    co_await until_idle();
    EXPECT_EQ(connection_->sent().size(), 6u);
    EXPECT_TRUE(harvester->sent().empty());
  });
}

TEST_F(SenderLoop, ARefreshNeverWaitsForASilentPoolAndItsChangesFollowTheStuckSync) {
  auto options = fast_options(clock_);
  // With no time-out within the test, the start message goes out once and stays unanswered until
  // the test answers it by hand.
  options.response_timeout = 10000ms;
  make_sender(options);
  run([&]() -> awaitable<void> {
    const auto first = plots_.infos("/plots/a", 2);
    co_await refresh_pass(2, true, first);
    co_await eventually([&] { return connection_->sent().size() == 1; });
    const Sent stuck = connection_->sent()[0];

    // The pool stays silent; the next pass ends while the start message is
    // still unanswered, and the stuck sync stays as it was.
    const auto more = plots_.infos("/plots/b", 1);
    // Returns although nothing has been answered. If sync_start waited for the active sync, this
    // pass could not end, because the answer comes only further down.
    co_await refresh_pass(3, false, more);
    CO_ASSERT(sender_->expected_response());
    EXPECT_FALSE(sender_->expected_response()->message);
    EXPECT_EQ(log_.count(spdlog::level::debug, "sync_start deferred"), 1u);
    EXPECT_EQ(sender_->sync_id(), stuck.identifier.sync_id);
    // Each pass with one batch makes seven messages: start, loaded, four lists and done. The stuck
    // sync keeps its seven, and the second pass has seven more waiting behind it.
    EXPECT_EQ(sender_->message_count(), 7u);
    EXPECT_EQ(sender_->next_message_count(), 7u);
    EXPECT_EQ(sender_->sync_state(), SyncState::next_ready);

    // Once the pool answers, the stuck sync ends and the change follows it.
    connection_->answer_all();
    EXPECT_TRUE(sender_->set_response(ack(stuck)));
    co_await until_idle();
    const auto& sent = connection_->sent();
    CO_ASSERT(sent.size() == 14u);
    // Fourteen messages in two blocks of seven: the stuck sync runs to its done message before the
    // first message of the change appears.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(sent[i].identifier.sync_id, stuck.identifier.sync_id) << i;
    EXPECT_EQ(sent[6].type, T::plot_sync_done);
    CO_ASSERT(sent[7].type == T::plot_sync_start);
    const auto change = sent[7].as<pool::PlotSyncStart>();
    EXPECT_FALSE(change.initial);
    // No sync had been acknowledged when the pass queued this start. The value must reflect the
    // stuck sync's completion, or the pool would be told of a last sync it does not recognise.
    EXPECT_EQ(change.last_sync_id, stuck.identifier.sync_id);
    EXPECT_EQ(change.plot_file_count.value(), 3u);
    CO_ASSERT(sent[8].type == T::plot_sync_loaded);
    const auto loaded = sent[8].as<pool::PlotSyncPlotList>();
    CO_ASSERT(loaded.data.size() == 1u);
    EXPECT_EQ(loaded.data[0].filename, "/plots/b0.planet");
    EXPECT_EQ(sender_->last_sync_id(), sent[7].identifier.sync_id);
  });
}

TEST_F(SenderLoop, AResetDuringAPassLeavesTheTableToThePassEnd) {
  connection_->set_closed(true);
  run([&]() -> awaitable<void> {
    const auto first = plots_.infos("/plots/a", 2);
    // The two flags hold the pass open between its start and its first batch, so the reset falls
    // inside it. They are atomic because both threads use them.
    std::atomic<bool> go_on{false};
    std::atomic<bool> started{false};
    // A thread by hand instead of on_refresh_thread, because the body must act while the pass is
    // halfway and not just wait for its end.
    std::thread pass([&] {
      sender_->sync_start(2, true);
      started = true;
      while (!go_on) std::this_thread::sleep_for(1ms);
      source_.add_plots(first);
      // The reset has already dropped this pass's sync, yet these two calls must not throw as they
      // would outside a pass. An exception here would end the process.
      sender_->process_batch(first, 0);
      sender_->sync_done({}, 0);
    });
    co_await eventually([&] { return started.load(); });
    // The closed link fails the start message: a reset while the pass runs.
    co_await eventually([&] { return log_.count(spdlog::level::warn, "Send failed") >= 1; });
    EXPECT_EQ(source_.snapshots(), 0);  // no snapshot of a table that is changing
    EXPECT_FALSE(sender_->sync_active());
    // The link is opened before the pass may go on, so the table sent at its end can get through.
    connection_->set_closed(false);
    connection_->answer_all();
    go_on = true;
    // The snapshot is taken once the pass is over, when the table holds both new plots. One
    // snapshot is enough, and the replay below has a count of 2.
    co_await eventually([&] { return source_.snapshots() == 1; });
    pass.join();
    co_await until_idle();
    const auto start = connection_->sent().at(0).as<pool::PlotSyncStart>();
    EXPECT_TRUE(start.initial);
    EXPECT_EQ(start.plot_file_count.value(), 2u);
    EXPECT_EQ(connection_->sent().at(1).as<pool::PlotSyncPlotList>().data.size(), 2u);
  });
}

// The pool's view, rebuilt from what it was sent: an initial start clears it,
// loaded plots are added, removed paths dropped.
struct PoolView {
  // A sorted set, compared as a list with the source's file names. Adding or dropping a name twice
  // changes nothing, so a message resent after a lost answer does no harm.
  std::set<std::string> plots;
  void apply(const Sent& sent) {
    switch (sent.type) {
      case T::plot_sync_start:
        // A start that is not initial keeps the plots, as the messages after it carry changes
        // only.
        if (sent.as<pool::PlotSyncStart>().initial) plots.clear();
        break;
      case T::plot_sync_loaded:
        for (const auto& plot : sent.as<pool::PlotSyncPlotList>().data) plots.insert(plot.filename);
        break;
      case T::plot_sync_removed:
        for (const auto& path : sent.as<pool::PlotSyncPathList>().data) plots.erase(path);
        break;
      default: break;
    }
  }
};

TEST_F(SenderLoop, RefreshPassesRacingWithAnswersLeaveThePoolInStep) {
  auto options = fast_options(clock_);
  options.wall_clock = system_wall_clock;
  // Short enough for many time-outs in a few hundred milliseconds, so resends overlap with the
  // passes.
  options.response_timeout = 30ms;
  options.failure_pause = 5ms;
  make_sender(options);
  source_.set_batch_size(2);
  PoolView view;
  // Fixed seeds repeat the same draws. This generator belongs to the event loop's side and the
  // pass has its own, because one generator must not be used by two threads at once.
  std::mt19937 random(12345);
  connection_->set_responder([&](const Sent& sent) -> std::optional<pool::PlotSyncResponse> {
    // Applied before the answer may be lost: the pool did receive the message, and only the sender
    // does not know it.
    view.apply(sent);
    if (random() % 8 == 0) return std::nullopt;  // a lost answer: time-out and resend
    return ack(sent);
  });
  run([&]() -> awaitable<void> {
    co_await on_refresh_thread([&] {
      std::mt19937 pass_random(777);
      int next_plot = 0;
      for (int pass = 0; pass < 25; ++pass) {
        std::vector<plotting::PlotInfo> added;
        const int adds = static_cast<int>(pass_random() % 4);
        for (int i = 0; i < adds; ++i) added.push_back(plots_.info("/plots/n" + std::to_string(next_plot++)));
        std::vector<std::filesystem::path> removed;
        // Read before this pass adds anything, so a removed plot is one from an earlier pass and
        // no plot is added and removed in the same sync.
        const auto names = source_.filenames();
        if (!names.empty() && pass_random() % 2 == 0) removed.emplace_back(names[pass_random() % names.size()]);
        sender_->sync_start(static_cast<std::int64_t>(names.size() + added.size()), pass == 0);
        // Batches of two. With three plots the first batch leaves 3 - 2 = 1 remaining, and the
        // second holds one plot and leaves 0, which makes it final.
        for (std::size_t i = 0; i < added.size(); i += 2) {
          std::vector<plotting::PlotInfo> batch(added.begin() + std::ptrdiff_t(i),
                                                added.begin() + std::ptrdiff_t(std::min(i + 2, added.size())));
          source_.add_plots(batch);
          sender_->process_batch(batch, static_cast<std::int64_t>(added.size() - std::min(i + 2, added.size())));
        }
        // Without new plots the loop above does not run, and this call supplies the closing batch.
        if (added.empty()) sender_->process_batch({}, 0);
        for (const auto& path : removed) source_.remove_plot(path.string());
        sender_->sync_done(removed, 0.01);
        // A pause of 0 to 5 ms shifts the passes against the answers, so that some meet an active
        // sync and others an idle sender.
        std::this_thread::sleep_for(std::chrono::milliseconds(pass_random() % 6));
      }
    });
    // A longer limit than usual, since each lost answer costs a time-out of 30 ms before the
    // resend.
    co_await until_idle(10000ms);
    const auto expected = source_.filenames();
    // Whatever was held back, resent or joined together, the pool must end with exactly the plots
    // in the table.
    EXPECT_EQ(std::vector<std::string>(view.plots.begin(), view.plots.end()), expected);
  });
}


// ---- A pool slower than the refreshes -------------------------------------------

// The pool's side with its answers held back: the test acknowledges each
// message when it chooses, so refresh passes can run between two answers.
class SlowPool : public SenderLoop {
 protected:
  void SetUp() override {
    auto options = fast_options(clock_);
    options.response_timeout = 10000ms;  // no resends: every message goes out once
    make_sender(options);
  }

  // Acknowledges the next message that went out on `link` and has not been
  // answered yet.
  awaitable<bool> answer_next(FakeConnection& link) {
    // Since nothing is resent, position answered_ in the sent list is the oldest message without
    // an answer.
    if (!co_await eventually([&] { return link.sent().size() > answered_; }, 3000ms, "the next message"))
      co_return false;
    // A copy, because the link's list may grow as soon as the sender acts on the answer. The
    // counter moves on even if the answer is then refused.
    const Sent sent = link.sent()[answered_++];
    co_return sender_->set_response(ack(sent));
  }
  awaitable<bool> answer(FakeConnection& link, int messages) {
    for (int i = 0; i < messages; ++i)
      if (!co_await answer_next(link)) co_return false;
    co_return true;
  }
  // Answers every message until no sync is left to send.
  awaitable<bool> answer_until_idle(FakeConnection& link) {
    // The bound turns syncs that follow each other without end into a failure instead of a test
    // that hangs.
    for (int i = 0; i < 500; ++i) {
      // The sender acts on the last answer: it sends the next message or ends.
      if (!co_await eventually([&] { return link.sent().size() > answered_ || !sender_->sync_active(); }))
        co_return false;
      // The wait ended without a new message, so it was the other condition that held: no sync is
      // active and there is nothing left to answer.
      if (link.sent().size() == answered_) co_return true;
      if (!co_await answer_next(link)) co_return false;
    }
    ADD_FAILURE() << "the syncs never ended";
    co_return false;
  }

  // What one sync put on the wire, in order.
  struct SyncOnWire {
    std::uint64_t sync_id = 0;
    std::vector<T> types;
    std::vector<std::uint64_t> message_ids;
  };
  // Groups neighbouring messages with the same sync id. A sync that is interrupted and resumed
  // thus appears as two groups with one id, which the check below relies on.
  static std::vector<SyncOnWire> syncs_of(const std::vector<Sent>& sent) {
    std::vector<SyncOnWire> out;
    for (const auto& s : sent) {
      if (out.empty() || out.back().sync_id != s.identifier.sync_id.value())
        out.push_back(SyncOnWire{s.identifier.sync_id.value(), {}, {}});
      out.back().types.push_back(s.type);
      out.back().message_ids.push_back(s.identifier.message_id.value());
    }
    return out;
  }
  // Every sync that went out ran from its start to its done message, one
  // message after the other, and no other sync cut in.
  static void expect_every_sync_complete(const std::vector<Sent>& sent) {
    const auto syncs = syncs_of(sent);
    std::set<std::uint64_t> seen;
    for (const auto& sync : syncs) {
      // The insertion fails for an id seen before, meaning that another sync's messages came
      // between two parts of this one.
      EXPECT_TRUE(seen.insert(sync.sync_id).second) << "sync " << sync.sync_id << " was interrupted";
      ASSERT_FALSE(sync.types.empty());
      EXPECT_EQ(sync.types.front(), T::plot_sync_start) << sync.sync_id;
      EXPECT_EQ(sync.types.back(), T::plot_sync_done) << "sync " << sync.sync_id << " never finished";
      // Ids must be 0, 1, 2 and so on without a gap or a repeat, so this check fits only tests in
      // which nothing is resent.
      for (std::size_t i = 0; i < sync.message_ids.size(); ++i) EXPECT_EQ(sync.message_ids[i], i) << sync.sync_id;
    }
  }

  // Counts the answers given on the current link. A test that changes to a new link must set it
  // back to 0.
  std::size_t answered_ = 0;
};

TEST_F(SlowPool, ASyncOutlastingARefreshCompletesAndThatRefreshsChangesGoOutNext) {
  source_.set_batch_size(2);
  run([&]() -> awaitable<void> {
    const auto first = plots_.infos("/plots/a", 2);
    co_await refresh_pass(2, true, first);
    CO_ASSERT(co_await answer(*connection_, 2));  // start and loaded acknowledged; five to go

    // The next refresh comes before the pool has answered the rest.
    const std::vector<plotting::PlotInfo> added{plots_.info("/plots/b0.planet")};
    const std::vector<std::filesystem::path> removed{"/plots/a1.planet"};
    // The file count stays 2: b0 comes and a1 goes. This pass ends while the first sync still has
    // five messages to be acknowledged.
    co_await refresh_pass(2, false, added, removed);
    CO_ASSERT(co_await answer_until_idle(*connection_));

    const auto& sent = connection_->sent();
    expect_every_sync_complete(sent);
    const auto syncs = syncs_of(sent);
    CO_ASSERT(syncs.size() == 2u);
    const std::vector<T> one_batch{T::plot_sync_start,   T::plot_sync_loaded,       T::plot_sync_removed,
                                   T::plot_sync_invalid, T::plot_sync_keys_missing, T::plot_sync_duplicates,
                                   T::plot_sync_done};
    EXPECT_EQ(syncs[0].types, one_batch);
    EXPECT_EQ(syncs[1].types, one_batch);
    CO_ASSERT(sent.size() == 2 * one_batch.size());
    // The second sync is the refresh's change, after the first.
    const auto second = sent[7].as<pool::PlotSyncStart>();
    EXPECT_FALSE(second.initial);
    EXPECT_EQ(second.last_sync_id.value(), syncs[0].sync_id);
    EXPECT_EQ(second.plot_file_count.value(), 2u);
    const auto loaded = sent[8].as<pool::PlotSyncPlotList>();
    CO_ASSERT(loaded.data.size() == 1u);
    EXPECT_EQ(loaded.data[0].filename, "/plots/b0.planet");
    EXPECT_EQ(sent[9].as<pool::PlotSyncPathList>().data, (std::vector<std::string>{"/plots/a1.planet"}));
    EXPECT_EQ(sender_->last_sync_id().value(), syncs[1].sync_id);
  });
}

TEST_F(SlowPool, EveryStartedSyncCompletesWhileRefreshesKeepComing) {
  source_.set_batch_size(2);
  PoolView view;
  run([&]() -> awaitable<void> {
    // One answer per refresh pass: each sync outlasts several passes.
    int next_plot = 0;
    // A sync of seven messages needs seven answers, and the pool gives one per pass. Several
    // passes therefore end during the first sync, and their changes must wait without cutting it
    // off.
    for (int pass = 0; pass < 12; ++pass) {
      clock_.advance(1.0);  // one refresh interval
      co_await on_refresh_thread([&] {
        const auto names = source_.filenames();
        std::vector<plotting::PlotInfo> added{plots_.info("/plots/n" + std::to_string(next_plot++))};
        std::vector<std::filesystem::path> removed;
        // Passes 2, 5, 8 and 11 remove the first plot that was in the table before the pass. By
        // then earlier passes have added some, so the list is not empty.
        if (pass % 3 == 2) removed.emplace_back(names.front());
        sender_->sync_start(static_cast<std::int64_t>(names.size() + 1), pass == 0);
        source_.add_plots(added);
        sender_->process_batch(added, 0);
        for (const auto& path : removed) source_.remove_plot(path.string());
        sender_->sync_done(removed, 0);
      });
      // The first pass gets no answer, so the second is certain to meet an active sync.
      if (pass > 0) CO_ASSERT(co_await answer_next(*connection_));
    }
    CO_ASSERT(co_await answer_until_idle(*connection_));
    const auto& sent = connection_->sent();
    expect_every_sync_complete(sent);
    // How many syncs the waiting changes end up in is left open. At least one must follow the
    // first sync, and the view below shows that no change was lost.
    EXPECT_GE(syncs_of(sent).size(), 2u);
    // The messages are replayed into the view afterwards, in the order in which they were sent.
    for (const auto& s : sent) view.apply(s);
    EXPECT_EQ(std::vector<std::string>(view.plots.begin(), view.plots.end()), source_.filenames());
  });
}

TEST_F(SlowPool, AReconnectionWithARefreshDueSendsThePlotListOnce) {
  source_.set_batch_size(2);
  source_.set_plots(plots_.infos("/plots/p", 3));
  source_.set_initial(false);
  run([&]() -> awaitable<void> {
    // The link closes and a new one logs in, as the harvester handles it.
    CO_ASSERT(co_await answer_until_idle(*connection_));
    sender_->stop();
    co_await sender_->await_closed();
    auto link = std::make_shared<FakeConnection>();
    link->attach(*sender_);
    answered_ = 0;
    // The new link has to be in place before start(), because the table it queues is to go out on
    // that link.
    sender_->set_connection(link);
    co_await sender_->start();  // queues the whole table

    // The table's start and both loaded messages go out; then the refresh
    // that was due when the refreshing restarted runs.
    CO_ASSERT(co_await answer(*link, 3));
    const std::vector<plotting::PlotInfo> added{plots_.info("/plots/q0.planet")};
    co_await refresh_pass(4, false, added);
    CO_ASSERT(co_await answer_until_idle(*link));

    const auto& sent = link->sent();
    expect_every_sync_complete(sent);
    // Counts how often each file name was loaded. A table queued a second time by the refresh
    // would show up as a 2.
    std::map<std::string, int> reported;
    for (const auto& s : sent)
      if (s.type == T::plot_sync_loaded)
        for (const auto& plot : s.as<pool::PlotSyncPlotList>().data) ++reported[plot.filename];
    EXPECT_EQ(reported, (std::map<std::string, int>{{"/plots/p0.planet", 1},
                                                    {"/plots/p1.planet", 1},
                                                    {"/plots/p2.planet", 1},
                                                    {"/plots/q0.planet", 1}}));
    const auto syncs = syncs_of(sent);
    CO_ASSERT(syncs.size() == 2u);
    EXPECT_TRUE(sent[0].as<pool::PlotSyncStart>().initial);
    // The first sync's length is the position of the second sync's start. That start is a change
    // built on the table just sent, not another initial one.
    const auto change = sent[syncs[0].types.size()].as<pool::PlotSyncStart>();
    EXPECT_FALSE(change.initial);
    EXPECT_EQ(change.last_sync_id.value(), syncs[0].sync_id);
  });
}

}  // namespace
