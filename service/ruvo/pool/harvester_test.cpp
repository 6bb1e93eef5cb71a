// The harvester node: its settings, the pool-client link, state changes, the
// lookup pool and the order of its shutdown.

#include "ruvo/pool/harvester.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/plot_sync/sender.hpp"
#include "ruvo/plotting/manager.hpp"
#include "ruvo/plotting/thread_name.hpp"
#include "ruvo/pool/harvester_test_support.hpp"
#include "ruvo/util/thread_priority.hpp"
#include "support/test_paths.hpp"

namespace ruvo::pool {
namespace {

using namespace test;

// The first map leaves out the decompressor settings and the second nearly everything, so both
// given values and defaults are covered. Only num_threads has to be present.
TEST(HarvesterSettingsTest, ReadsTheSettingsMapWithItsDefaults) {
  const auto service = HarvesterSettings::from_config(
      {{"plots_refresh_parameter",
        {{"interval_seconds", 60}, {"retry_invalid_seconds", 600}, {"batch_size", 10}, {"batch_sleep_milliseconds", 5}}},
       {"num_threads", 30},
       {"parallel_read", false}});
  EXPECT_EQ(service.plots_refresh_parameter.interval_seconds.value(), 60u);
  EXPECT_EQ(service.plots_refresh_parameter.batch_size.value(), 10u);
  EXPECT_EQ(service.num_threads, 30u);
  EXPECT_FALSE(service.parallel_read);
  EXPECT_EQ(service.decompressor_thread_count, 0);
  EXPECT_EQ(service.max_compression_level_allowed, 7);
  EXPECT_EQ(service.decompressor_timeout, 20);

  const auto minimal = HarvesterSettings::from_config({{"num_threads", 2}});
  EXPECT_EQ(minimal.plots_refresh_parameter, plotting::PlotsRefreshParameter{});
  EXPECT_TRUE(minimal.parallel_read);
}

// Each map has one unusable value beside otherwise acceptable ones, so the refusal can be put down
// to that value. A missing num_threads must be a KeyError; for the others any standard exception
// will do.
TEST(HarvesterSettingsTest, RefusesUnusableSettings) {
  struct Case {
    const char* name;
    nlohmann::json config;
    bool key_error;
  };
  const std::vector<Case> cases = {
      {"no num_threads", {{"parallel_read", true}}, true},
      {"no lookup thread", {{"num_threads", 0}}, false},
      {"a text for a count", {{"num_threads", "30"}}, false},
      {"a number for a flag", {{"num_threads", 2}, {"parallel_read", 1}}, false},
      {"a refresh interval beyond uint32", {{"num_threads", 2}, {"plots_refresh_parameter", {{"interval_seconds", -1}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key_error) {
      EXPECT_THROW(HarvesterSettings::from_config(c.config), ruvo::KeyError);
    } else {
      EXPECT_THROW(HarvesterSettings::from_config(c.config), std::exception);
    }
  }
}

// Gives each test a root folder of its own whose config.yaml lists an empty plot folder. A test
// makes its Harvester as a local, so the node is gone before the folders and the io_context are.
class HarvesterTest : public ::testing::Test {
 protected:
  HarvesterTest() { write_config(root_.path(), plot_folder_.path()); }

  boost::asio::io_context io_;
  quorvex::test::TempDir root_;
  quorvex::test::TempDir plot_folder_;
};

TEST_F(HarvesterTest, ConstructionStartsNothingAndLinksLater) {
  // Set up before the node, because the line looked for below is written during construction.
  LogCapture log("ruvo.pool.harvester");
  Harvester harvester(root_.path(), {{"num_threads", 3}}, consensus::DEFAULT_CONSTANTS());
  EXPECT_EQ(log.count("Using plots_refresh_parameter: {'batch_size': 300, 'batch_sleep_milliseconds': 1, "
                      "'interval_seconds': 120, 'retry_invalid_seconds': 1200}"),
            1u);
  EXPECT_EQ(harvester.lookup_thread_count(), 3u);
  EXPECT_FALSE(harvester.shut_down());
  EXPECT_EQ(harvester.plot_manager().plot_count(), 0u);
  EXPECT_FALSE(harvester.plot_manager().public_keys_available());
  EXPECT_EQ(harvester.mode(), plotting::HarvestingMode::CPU);
  try {
    (void)harvester.server();
    ADD_FAILURE() << "server() before set_server";
  } catch (const ruvo::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "server not assigned");
  }

  // Collects what the callback receives. The change sent before a callback exists is dropped and
  // not kept for later, so two entries are expected after three calls.
  std::vector<std::pair<std::string, std::optional<nlohmann::ordered_json>>> changes;
  harvester.state_changed("plots");  // no callback yet: nothing happens
  harvester._set_state_changed_callback(
      [&](const std::string& change, const std::optional<nlohmann::ordered_json>& data) {
        changes.emplace_back(change, data);
      });
  harvester.state_changed("plots");
  harvester.state_changed("farming_info", nlohmann::ordered_json{{"time", 0.5}});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].first, "plots");
  EXPECT_FALSE(changes[0].second.has_value());
  EXPECT_EQ(changes[1].second->at("time"), 0.5);
}

// Hands over more work than the threads can finish at once, then ends the scope immediately. Eight
// lookups of 20 ms on two threads take about 80 ms, so lookups are normally still waiting when the
// shutdown begins.
TEST_F(HarvesterTest, LookupsRunOnNamedPoolThreadsAndShutdownWaitsForThem) {
  Harvester harvester(root_.path(), {{"num_threads", 2}}, consensus::DEFAULT_CONSTANTS());
  // These locals are declared after the node and so destroyed before it, while the lookups hold
  // references to them. The wait inside manage() is what keeps those references valid.
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(harvester.post_lookup([&] {
      const std::string name = plotting::current_thread_name();
      // Keeps each thread busy, so that later lookups really have to queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        std::lock_guard lock(mutex);
        names.insert(name);
      }
      ++finished;
    }));
  }
  // An empty service body: manage() goes straight on to its shutdown. It is kept in a named
  // variable so that the callable outlives the coroutine made from it.
  const std::function<boost::asio::awaitable<void>()> body = []() -> boost::asio::awaitable<void> { co_return; };
  run_on(io_, harvester.manage(body));
  // Everything handed over ran before the scope ended; nothing more is taken.
  EXPECT_EQ(finished.load(), 8);
  EXPECT_TRUE(harvester.shut_down());
  // rfind from position 0 can only match at the very start, which makes this a prefix test.
  for (const auto& name : names) EXPECT_EQ(name.rfind("harvester-", 0), 0u) << name;
  // After shutdown a lookup is refused by the return value, not by an exception.
  EXPECT_FALSE(harvester.post_lookup([] {}));
}

// The event loop thread gets a processor ahead of the busy lookups: the node
// marks the thread that makes it, and its lookup threads give way to it
// (without inheriting the loop's hint from the thread that made them).
TEST_F(HarvesterTest, TheLoopThreadGoesAheadOfTheLookupThreads) {
  // The optionals tell a lookup that never ran from one that answered false.
  bool loop_responsive = false;
  std::optional<bool> lookup_responsive, lookup_worker;
  // The node is made on a thread of its own, so that the test program's main thread does not keep
  // the loop's mark.
  std::thread loop_thread([&] {
    Harvester harvester(root_.path(), {{"num_threads", 2}}, consensus::DEFAULT_CONSTANTS());
    loop_responsive = util::current_thread_is_responsive();
    std::promise<void> ran;
    ASSERT_TRUE(harvester.post_lookup([&] {
      lookup_responsive = util::current_thread_is_responsive();
      lookup_worker = util::current_thread_is_worker();
      ran.set_value();
    }));
    // Waits for the lookup before the node and the promise leave scope, as the lookup writes to
    // both the promise and the results outside.
    ran.get_future().wait();
  });
  loop_thread.join();
  EXPECT_TRUE(loop_responsive);
  // Must hold before the optionals are dereferenced below.
  ASSERT_TRUE(lookup_responsive.has_value());
  EXPECT_FALSE(*lookup_responsive);
  EXPECT_TRUE(*lookup_worker);
}

// Lets the body fail while plot refreshing is on. The error must reach the caller, but only after
// the scope has shut the node down and ended the sender's task.
TEST_F(HarvesterTest, TheScopeEndsInOrderAndPassesTheBodysErrorOn) {
  Harvester harvester(root_.path(), {{"num_threads", 1}}, consensus::DEFAULT_CONSTANTS());
  harvester.plot_manager().start_refreshing(10);
  const std::function<boost::asio::awaitable<void>()> body = [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(harvester.event_loop().has_value());
    // The co_return after the throw is never reached, but it makes this lambda a coroutine.
    // Without it the error would be thrown by the call itself and not while the body is awaited.
    throw ruvo::ValueError("service failed");
    co_return;
  };
  // run_on rethrows what ended the coroutine, which is how the body's error arrives here.
  EXPECT_THROW(run_on(io_, harvester.manage(body)), ruvo::ValueError);
  EXPECT_TRUE(harvester.shut_down());
  EXPECT_TRUE(harvester.plot_manager().initial_refresh());
  EXPECT_FALSE(harvester.plot_sync_sender().has_task());
}

// Two sets of values are kept apart here: those in config.yaml, which an update rewrites, and
// those the running node was built with.
TEST_F(HarvesterTest, SettingsWrittenToConfigKeepTheRunningRefreshValues) {
  {
    // Opened for appending, so the folder list written by the fixture stays in the file.
    std::ofstream out(root_.path() / "config.yaml", std::ios::app);
    out << "harvester:\n  gpu_index: 0\n";
  }
  Harvester harvester(root_.path(),
                      {{"num_threads", 1},
                       {"plots_refresh_parameter",
                        {{"interval_seconds", 60}, {"retry_invalid_seconds", 30}, {"batch_size", 7},
                         {"batch_sleep_milliseconds", 2}}}},
                      consensus::DEFAULT_CONSTANTS());
  HarvesterConfigOptions options;
  // Zero is a given value and must be written as such, not mistaken for an option left out.
  options.refresh_parameter_interval_seconds = qvrx_rs::uint32(0);
  options.gpu_index = 3;
  EXPECT_TRUE(harvester.update_harvester_config(options));
  const YAML::Node written = harvester.get_harvester_config();
  EXPECT_EQ(written["gpu_index"].as<int>(), 3);
  EXPECT_EQ(written["plots_refresh_parameter"]["interval_seconds"].as<int>(), 0);
  // Neither this value nor the batch size was in the file or in the options: 30 and 7 come from
  // the settings the node runs with.
  EXPECT_EQ(written["plots_refresh_parameter"]["retry_invalid_seconds"].as<int>(), 30);
  EXPECT_EQ(written["plots_refresh_parameter"]["batch_size"].as<int>(), 7);
  // The running node keeps its own.
  EXPECT_EQ(harvester.plot_manager().refresh_parameter().interval_seconds.value(), 60u);

  // A folder listed already: the error, and no refresh triggered.
  const double last_refresh = harvester.plot_manager().last_refresh_time();
  harvester.plot_manager().reset();
  // Read again after reset(), since this newer time is the one the refused folder must leave
  // unchanged.
  const double after_reset = harvester.plot_manager().last_refresh_time();
  EXPECT_THROW(harvester.add_plot_directory(plot_folder_.path().string()), ruvo::ValueError);
  EXPECT_EQ(harvester.plot_manager().last_refresh_time(), after_reset);
  EXPECT_NE(after_reset, last_refresh);
  // The refused folder was not added a second time.
  EXPECT_EQ(harvester.get_plot_directories(), std::vector<std::string>{plot_folder_.path().string()});
}

// Calls the refresh callback by hand, in the order of a real refresh, so no plots are scanned. The
// start must open a sync with the sender before the batch and the end are reported to it.
TEST_F(HarvesterTest, RefreshEventsAreLoggedAndHandedToTheSender) {
  Harvester harvester(root_.path(), {{"num_threads", 1}}, consensus::DEFAULT_CONSTANTS());
  LogCapture log("ruvo.pool.harvester");
  plotting::PlotRefreshResult started;
  started.remaining = 4;
  harvester._plot_refresh_callback(plotting::PlotRefreshEvents::started, started);
  EXPECT_TRUE(harvester.plot_sync_sender().sync_active());
  plotting::PlotRefreshResult done;
  done.duration = 2.5;
  done.processed = 4;
  // A batch is logged at debug level, while the start and the end are logged at info level.
  harvester._plot_refresh_callback(plotting::PlotRefreshEvents::batch_processed, plotting::PlotRefreshResult{});
  harvester._plot_refresh_callback(plotting::PlotRefreshEvents::done, done);
  EXPECT_EQ(log.count(spdlog::level::info,
                      "_plot_refresh_callback: event started, loaded 0, removed 0, processed 0, remaining 4, duration: "
                      "0.00 seconds, total plots: 0"),
            1u);
  EXPECT_EQ(log.count(spdlog::level::debug, "_plot_refresh_callback: event batch_processed"), 1u);
  // The duration is given with two decimals, so 2.5 becomes 2.50. The match is on part of the line
  // and leaves out the plot total.
  EXPECT_EQ(log.count(spdlog::level::info, "event done, loaded 0, removed 0, processed 4, remaining 0, duration: 2.50 seconds"),
            1u);
  // No pool is connected here, so the messages made by the events are still counted with the
  // sender.
  EXPECT_GT(harvester.plot_sync_sender().message_count(), 0u);
}

}  // namespace
}  // namespace ruvo::pool
