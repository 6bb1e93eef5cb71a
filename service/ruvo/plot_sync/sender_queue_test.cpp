// What the refresh thread's calls queue, without a send task: the message
// sequence of one sync, batching, conversions and the preconditions.

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/plot_sync/plot_sync_test_support.hpp"

namespace {

using namespace ruvo::plot_sync;
using namespace ruvo::plot_sync::test;
namespace protocols = ruvo::protocols;
namespace pool = ruvo::pool;
using ruvo::plotting::HarvestingMode;

// The fixture gives the sender a fake clock and a fake plot source, but neither a link nor a call
// to start. Whatever a test queues therefore stays in the sender, where messages() can show it.
class SenderQueue : public ::testing::Test {
 protected:
  SenderQueue() {
    SenderOptions options;
    // With a clock that moves only when a test moves it, the sync id taken from it can be compared
    // exactly.
    options.wall_clock = clock_.function();
    sender_ = std::make_unique<Sender>(source_, HarvestingMode::GPU, options);
  }

  std::vector<ProtocolMessageTypes> queued_types() const {
    std::vector<ProtocolMessageTypes> out;
    for (const auto& m : sender_->messages()) out.push_back(m.message_type);
    return out;
  }
  // Returns a copy, so the result does not depend on the list that messages() hands out. A
  // position past the end or a message holding another argument type throws, which fails the test
  // instead of reading the wrong record.
  template <class Args>
  Args args_at(std::size_t position) const {
    return std::get<Args>(sender_->messages().at(position).args);
  }

  // The clock and the source are declared before the sender and so are destroyed after it. Keep
  // that order, since the sender is built from both.
  FakeClock clock_;
  FakePlotSource source_;
  std::unique_ptr<Sender> sender_;
  const TestPlots& plots_ = TestPlots::shared();
};

TEST_F(SenderQueue, AFreshSenderIsIdle) {
  EXPECT_EQ(sender_->text(), "sync_id 0, next_message_id 0, messages 0");
  EXPECT_FALSE(sender_->sync_active());
  EXPECT_FALSE(sender_->connected());
  EXPECT_FALSE(sender_->has_task());
  EXPECT_FALSE(sender_->expected_response());
  EXPECT_EQ(sender_->last_sync_id().value(), 0u);
}

TEST_F(SenderQueue, ARefreshWithoutPlotsQueuesStartFourEmptyListsAndDone) {
  sender_->sync_start(0, true);
  // No process_batch call comes between start and done, which is why no loaded message appears in
  // the expected list.
  sender_->sync_done({}, 0.0);
  using T = ProtocolMessageTypes;
  EXPECT_EQ(queued_types(), (std::vector<T>{T::plot_sync_start, T::plot_sync_removed, T::plot_sync_invalid,
                                            T::plot_sync_keys_missing, T::plot_sync_duplicates, T::plot_sync_done}));
  const auto messages = sender_->messages();
  // Message ids count from 0 within the sync and match the queue position: start is 0, the lists
  // are 1 to 4 and done is 5.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].message_id.value(), i);
    EXPECT_EQ(messages[i].sync_id, sender_->sync_id());
  }
  // An empty path list is still sent, as one message with no entries and final set.
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_TRUE(args_at<PathListArgs>(i).data.empty());
    EXPECT_TRUE(args_at<PathListArgs>(i).final);
  }
  const auto start = args_at<StartArgs>(0);
  EXPECT_TRUE(start.initial);
  EXPECT_EQ(start.last_sync_id, 0u);
  EXPECT_EQ(start.plot_file_count, 0);
  // GPU goes out as 2. The tests that build the sender with CPU expect 1.
  EXPECT_EQ(start.harvesting_mode, 2);
  // The sync id is the clock's whole seconds.
  EXPECT_EQ(sender_->sync_id().value(), static_cast<std::uint64_t>(clock_.now()));
}

TEST_F(SenderQueue, LoadedMessagesFollowTheBatchesThatLoadedPlots) {
  sender_->sync_start(5, false);
  sender_->process_batch({}, 4);                        // loaded nothing, files remain: nothing
  sender_->process_batch(plots_.infos("a", 2), 2);      // loaded, files remain: final false
  sender_->process_batch({}, 0);                        // the last batch always sends
  // Three messages for three batches: the start, the two plots with 2 files remaining, and the
  // empty closing batch. The first batch left no trace, since it was empty with 4 files still to
  // come.
  ASSERT_EQ(sender_->message_count(), 3u);
  EXPECT_EQ(args_at<PlotListArgs>(1).data.size(), 2u);
  EXPECT_FALSE(args_at<PlotListArgs>(1).final);
  EXPECT_TRUE(args_at<PlotListArgs>(2).data.empty());
  EXPECT_TRUE(args_at<PlotListArgs>(2).final);
}

// A list is cut into full pieces of 3 and a rest, and just the last piece is final. Seven paths
// give 3, 3 and 1, while exactly 3 paths give one final message and no empty one after it.
TEST_F(SenderQueue, PathListsAreCutAtTheRefreshBatchSize) {
  source_.set_batch_size(3);
  struct Case {
    std::size_t paths;
    std::vector<std::pair<std::size_t, bool>> messages;  // (entries, final)
  };
  const Case cases[] = {
      {0, {{0, true}}},
      {3, {{3, true}}},
      {4, {{3, false}, {1, true}}},
      {7, {{3, false}, {3, false}, {1, true}}},
  };
  for (const auto& c : cases) {
    // Each case needs a sender of its own. On a shared one the first sync would stay active
    // without a send task, and the next case's messages would be held back instead of appearing in
    // messages().
    Sender sender(source_, HarvestingMode::CPU);
    std::vector<std::filesystem::path> removed;
    for (std::size_t i = 0; i < c.paths; ++i) removed.emplace_back("/plots/p" + std::to_string(i));
    sender.sync_start(0, false);
    sender.sync_done(removed, 0);
    const auto messages = sender.messages();
    std::vector<std::pair<std::size_t, bool>> got;
    std::vector<std::string> texts;
    for (const auto& m : messages) {
      // sync_done also queues the invalid, keys-missing and duplicates lists, which use the same
      // argument type, so the message type has to pick out the removed ones.
      if (m.message_type != ProtocolMessageTypes::plot_sync_removed) continue;
      const auto& list = std::get<PathListArgs>(m.args);
      got.emplace_back(list.data.size(), list.final);
      texts.insert(texts.end(), list.data.begin(), list.data.end());
    }
    EXPECT_EQ(got, c.messages) << c.paths << " paths";
    // Stops here on a wrong count, because the loop below indexes texts by the number of paths.
    // That loop then shows that cutting kept the order and lost nothing.
    ASSERT_EQ(texts.size(), c.paths);
    for (std::size_t i = 0; i < c.paths; ++i) EXPECT_EQ(texts[i], removed[i].string());
  }
}

TEST_F(SenderQueue, TheFourPathListsComeInOrderFromTheRightSources) {
  // These three lists are read from the source, while the removed paths come in as the argument of
  // sync_done. Different entries in each list would expose a swap.
  source_.set_lists({"/bad/1", "/bad/2"}, {"/nokey/1"}, {"/dup/1"});
  sender_->sync_start(1, false);
  sender_->sync_done({"/gone/1"}, 1.0);
  using T = ProtocolMessageTypes;
  EXPECT_EQ(queued_types(), (std::vector<T>{T::plot_sync_start, T::plot_sync_removed, T::plot_sync_invalid,
                                            T::plot_sync_keys_missing, T::plot_sync_duplicates, T::plot_sync_done}));
  EXPECT_EQ(args_at<PathListArgs>(1).data, (std::vector<std::string>{"/gone/1"}));
  EXPECT_EQ(args_at<PathListArgs>(2).data, (std::vector<std::string>{"/bad/1", "/bad/2"}));
  EXPECT_EQ(args_at<PathListArgs>(3).data, (std::vector<std::string>{"/nokey/1"}));
  EXPECT_EQ(args_at<PathListArgs>(4).data, (std::vector<std::string>{"/dup/1"}));
}

TEST_F(SenderQueue, DurationGoesOutInWholeSecondsNeverNegative) {
  // The fraction is cut off, so 12.9 becomes 12 and 0.4 becomes 0. A negative duration, such as a
  // clock set back might give, is raised to 0.
  const std::pair<double, std::int64_t> cases[] = {{12.9, 12}, {0.4, 0}, {-3.5, 0}, {7.0, 7}};
  for (const auto& [duration, sent] : cases) {
    Sender sender(source_, HarvestingMode::CPU);
    sender.sync_start(0, false);
    sender.sync_done({}, duration);
    EXPECT_EQ(std::get<DoneArgs>(sender.messages().back().args).duration, sent) << duration;
  }
}

// Both calls need a preceding sync_start. They throw before touching the queue, so a failed call
// leaves the sender as idle as it was.
TEST_F(SenderQueue, CallsOutsideASyncFailAndQueueNothing) {
  EXPECT_THROW(sender_->process_batch({}, 0), ruvo::AssertionFailure);
  EXPECT_THROW(sender_->sync_done({}, 0), ruvo::AssertionFailure);
  EXPECT_EQ(sender_->message_count(), 0u);
  EXPECT_FALSE(sender_->sync_active());
}

TEST_F(SenderQueue, PlotRecordsCarryTheProverAndTheFileValues) {
  auto info = plots_.info("/plots/x.planet", 123456, 100.75);
  const auto converted = convert_plot_info_list({info});
  ASSERT_EQ(converted.size(), 1u);
  const auto& plot = converted[0];
  EXPECT_EQ(plot.filename, "/plots/x.planet");
  EXPECT_EQ(plot.size.value(), 18u);
  EXPECT_EQ(plot.plot_id, qvrx_rs::bytes32(plots_.prover().get_id()));
  EXPECT_EQ(plot.pool_public_key, plots_.pool_key());
  EXPECT_EQ(plot.plot_public_key, plots_.plot_key());
  EXPECT_EQ(plot.file_size.value(), 123456u);
  EXPECT_EQ(plot.time_modified.value(), 100u);  // truncated, not rounded
  // Level 0 is sent as a present value of 0, which the receiver can tell apart from an absent
  // level.
  ASSERT_TRUE(plot.compression_level.has_value());
  EXPECT_EQ(plot.compression_level->value(), 0u);
}

TEST_F(SenderQueue, APlotWithoutPoolKeyFailsItsBatch) {
  auto info = plots_.info("/plots/contract.planet");
  // The plot now names a contract instead of a pool key. Converting it throws, and the batch adds
  // no message, not even a partial one.
  info.pool_public_key.reset();
  info.pool_contract_puzzle_hash = qvrx_rs::bytes32();
  sender_->sync_start(1, false);
  EXPECT_THROW(sender_->process_batch({info}, 0), ruvo::ValueError);
  EXPECT_EQ(sender_->message_count(), 1u);  // only the start
}

TEST_F(SenderQueue, APassThatBeginsWhileASyncIsActiveDoesNotWaitAndIsHeldForAfterIt) {
  // No send task: the first sync can never be answered. The second pass
  // must come back at once (it runs on this very thread) and leave the
  // first sync as it was; its own messages wait for their turn.
  sender_->sync_start(0, true);
  sender_->sync_done({}, 0);
  const auto first = sender_->sync_id();
  const auto first_messages = sender_->messages();
  sender_->sync_start(2, false);
  // Two plots with nothing remaining make one loaded message, so the held sync has 1 + 1 + 4 + 1 =
  // 7 messages. They are counted by next_message_count() and leave messages() unchanged.
  sender_->process_batch(plots_.infos("b", 2), 0);
  sender_->sync_done({}, 0);
  EXPECT_EQ(sender_->sync_id(), first);
  EXPECT_EQ(sender_->messages().size(), first_messages.size());
  EXPECT_EQ(sender_->sync_state(), SyncState::next_ready);
  // start, one loaded message, the four lists, done.
  EXPECT_EQ(sender_->next_message_count(), 7u);
  // An idle sender has sync id 0, so this rules out that the equality above held merely because no
  // sync was active.
  EXPECT_NE(first.value(), 0u);
}

}  // namespace
