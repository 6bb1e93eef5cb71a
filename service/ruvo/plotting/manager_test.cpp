/*
 * Runs a real PlotManager against temporary plot folders and checks what its refresh thread loads,
 * drops, reports and logs. The fixture writes a config.yaml and builds a manager whose callback
 * feeds EventRecorder; the test thread then waits on that recorder for passes to end. Wall time
 * stands still unless a test advances ManualClock, so a finished pass is followed by another just
 * when a test triggers one or moves the clock, which keeps event counts and indexes predictable.
 * Waits name the total of passes since the recorder was made, not the number still to come.
 */
#include "ruvo/plotting/manager.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>

#include "ruvo/types/blockchain_format/proof_of_space.hpp"
#include "ruvo/plotting/plotting_test_plots.hpp"
#include "ruvo/plotting/thread_name.hpp"
#include "ruvo/util/path_identity.hpp"
#include "base/path_text.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "support/file_mode.hpp"
#include "ruvo/wallet/derive_keys.hpp"

namespace ruvo::plotting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records the refresh events and lets a test wait for them.
class EventRecorder {
 public:
  struct Event {
    PlotRefreshEvents event;
    // Stored by value, so a test can examine the result after the callback has returned.
    PlotRefreshResult result;
  };

  // The returned function holds a bare pointer to this recorder, so the recorder must outlive the
  // refresh thread of the manager it is given to. Declare it before the manager.
  PlotRefreshCallback callback() {
    return [this](PlotRefreshEvents event, const PlotRefreshResult& result) {
      {
        // The event is recorded before on_event runs, so a started event whose hook throws is
        // still seen by waiting tests.
        std::lock_guard guard(mutex_);
        events_.push_back({event, result});
        changed_.notify_all();
      }
      // Called with the mutex released: the hook may take its time or throw without holding up
      // readers, and what it throws leaves the callback and reaches the manager as a callback
      // failure.
      if (on_event) on_event(event, result);
    };
  }
  // Waits until `count` passes have reached their end: a done event, or for
  // a pass whose callback failed, the started event (the pass ends there).
  std::vector<Event> wait_for_passes(std::size_t count, bool count_started = false) {
    std::unique_lock guard(mutex_);
    // With count_started, the started events of successful passes count too. One good pass
    // followed by one that fails at its start therefore makes 2, while the done events stay at 1.
    const PlotRefreshEvents ending = count_started ? PlotRefreshEvents::started : PlotRefreshEvents::done;
    const bool ok = changed_.wait_for(guard, 60s, [&] {
      return std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.event == ending; }) >=
             static_cast<std::ptrdiff_t>(count);
    });
    // A non-fatal check, because the fatal ASSERT macros can't be used in a function that returns
    // a value. After a timeout the caller still gets the events recorded so far.
    EXPECT_TRUE(ok) << "timed out waiting for " << count << " passes";
    return events_;
  }
  // Returns a copy taken under the mutex, since the refresh thread may append while the test
  // reads.
  std::vector<Event> events() {
    std::lock_guard guard(mutex_);
    return events_;
  }

  // Optional extra step on the refresh thread, for tests that need the callback to do work or
  // fail. The mutex doesn't guard it, so set it while no pass is running.
  std::function<void(PlotRefreshEvents, const PlotRefreshResult&)> on_event;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A wall clock the test moves by hand.
struct ManualClock {
  // Shared, so that the function handed to the manager sees later advances, and atomic, because
  // refresh and batch threads read it while the test thread writes. The start value must not be 0:
  // wait_for_pass_end takes a last refresh time of 0 to mean that no pass has ended.
  std::shared_ptr<std::atomic<double>> time = std::make_shared<std::atomic<double>>(1'700'000'000.0);
  WallClock clock() const {
    return [t = time] { return t->load(); };
  }
  // A separate load and store, not one atomic addition, so just one thread may move the clock.
  void advance(double seconds) const { time->store(time->load() + seconds); }
};

// Gives each test its own root folder, recorder and clock. Managers are locals of the test bodies,
// so their refresh threads have ended before the recorder and clock here are destroyed.
class PlotManagerTest : public ::testing::Test {
 protected:
  // The tests compare paths and path texts exactly. Without the canonical form, a temporary folder
  // reached through a symbolic link could be reported in another spelling.
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  const test::SharedPlots& plots() const { return test::shared_plots(); }
  // With no folders, the directories key is written without a value, which the manager takes as a
  // configuration that lists nothing.
  void write_config(const std::vector<fs::path>& folders, std::string extra = "") const {
    std::string text = extra + "directories:\n";
    for (const fs::path& folder : folders) text += "- " + folder.string() + "\n";
    test::write_text(root_ / "config.yaml", text);
  }
  // Both keys of the shared plots are registered here, so a plot placed in a listed folder is
  // farmed unless the test replaces the keys.
  std::unique_ptr<PlotManager> make_manager(PlotsRefreshParameter parameter = {}) {
    auto manager = std::make_unique<PlotManager>(root_, recorder_.callback(), std::nullopt, false, parameter,
                                                 clock_.clock());
    manager->set_public_keys({plots().farmer_pk}, {plots().pool_pk});
    return manager;
  }

  // Waits until `count` passes have ended completely (the last refresh time
  // is set after the done event, and a trigger before that would be lost).
  std::vector<EventRecorder::Event> wait_for_pass_end(const PlotManager& manager, std::size_t count,
                                                      bool count_started = false) {
    auto events = recorder_.wait_for_passes(count, count_started);
    for (int i = 0; i < 60000 && manager.last_refresh_time() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_NE(manager.last_refresh_time(), 0);
    // The list is read afresh, so events recorded during the poll above are included.
    return recorder_.events();
  }

  quorvex::test::TempDir dir_;
  fs::path root_;
  EventRecorder recorder_;
  ManualClock clock_;
};

// Follows one plot through three passes: found and loaded, found again but already loaded, then
// gone from disk.
TEST_F(PlotManagerTest, LoadsPlotsReportsEventsAndDropsDeletedOnes) {
  const fs::path plot = test::place_plot(plots().pk_plot, root_ / "plots");
  write_config({root_ / "plots"});
  auto manager = make_manager();
  EXPECT_TRUE(manager->initial_refresh());
  manager->start_refreshing(10);
  auto events = wait_for_pass_end(*manager, 1);
  // One file fits in one batch, so the pass gives exactly started, batch_processed and done.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, PlotRefreshEvents::started);
  EXPECT_EQ(events[0].result.remaining, 1);
  EXPECT_EQ(events[1].event, PlotRefreshEvents::batch_processed);
  EXPECT_EQ(events[1].result.processed, 1);
  EXPECT_EQ(events[1].result.remaining, 0);
  ASSERT_EQ(events[1].result.loaded.size(), 1u);
  EXPECT_EQ(events[2].event, PlotRefreshEvents::done);
  EXPECT_EQ(events[2].result.loaded.size(), 1u);
  EXPECT_TRUE(events[2].result.removed.empty());

  EXPECT_EQ(manager->plot_count(), 1u);
  const PlotInfo info = manager->plot_infos().at(0);
  EXPECT_EQ(info.prover.get_filename(), plot.string());
  EXPECT_EQ(info.pool_public_key, plots().pool_pk);
  EXPECT_FALSE(info.pool_contract_puzzle_hash.has_value());
  const auto local_pk = wallet::master_sk_to_local_sk(plots().pk_plot.master_sk).get_g1();
  // The expected key is computed anew from the plot's master secret key and the farmer key, so a
  // plot paired with the wrong farmer key would show here.
  EXPECT_EQ(info.plot_public_key, types::blockchain_format::generate_plot_public_key(local_pk, plots().farmer_pk, false));
  EXPECT_EQ(info.file_size, fs::file_size(plot));
  // A plausibility check on the unit: 1e9 seconds after 1970 falls in 2001, so a fresh file must
  // lie above it.
  EXPECT_GT(info.time_modified, 1e9);
  manager->with_plots([&](const PlotTable& table) { EXPECT_TRUE(table.contains(plot.string())); });

  // The cache was saved, owner-only.
  if (const auto bits = quorvex::test::permission_bits(root_ / "file_manager.dat")) {
    EXPECT_EQ(*bits, 0600u);
  }

  // A loaded plot counts as processed but is not loaded again.
  manager->trigger_refresh();
  events = wait_for_pass_end(*manager, 2);
  // The second pass adds events 3 to 5, so index 4 is its batch event.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].result.processed, 1);
  EXPECT_TRUE(events[4].result.loaded.empty());

  fs::remove(plot);
  manager->trigger_refresh();
  events = wait_for_pass_end(*manager, 3);
  EXPECT_EQ(events.back().event, PlotRefreshEvents::done);
  // The removed path appears in the done event. With no file left there is no batch, so nothing
  // but started and done could carry it.
  EXPECT_THAT(events.back().result.removed, ElementsAre(plot));
  EXPECT_EQ(manager->plot_count(), 0u);
  manager->stop_refreshing();
  EXPECT_FALSE(manager->initial_refresh());
}

// Tries a wrong farmer key, then a wrong pool key, then both right. Either mismatch alone must
// keep the plot out, and a file once left out must be judged again in later passes.
TEST_F(PlotManagerTest, PlotsOfUnknownKeysWaitForTheKeys) {
  const fs::path plot = test::place_plot(plots().pk_plot, root_ / "plots");
  write_config({root_ / "plots"});
  auto manager = make_manager();
  manager->set_public_keys({test::test_key(99).get_g1()}, {plots().pool_pk});
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 1);
  EXPECT_EQ(manager->plot_count(), 0u);
  EXPECT_THAT(manager->no_key_filenames(), ElementsAre(plot));

  // The farmer key now matches and the pool key doesn't, so a check that stopped at the farmer key
  // would load the plot here.
  manager->set_public_keys({plots().farmer_pk}, {test::test_key(98).get_g1()});
  manager->trigger_refresh();
  wait_for_pass_end(*manager, 2);
  EXPECT_EQ(manager->plot_count(), 0u);
  EXPECT_THAT(manager->no_key_filenames(), ElementsAre(plot));

  manager->set_public_keys({plots().farmer_pk}, {plots().pool_pk});
  manager->trigger_refresh();
  const auto events = wait_for_pass_end(*manager, 3);
  EXPECT_EQ(events.back().result.loaded.size(), 1u);
  EXPECT_TRUE(manager->no_key_filenames().empty());
}

// Walks a broken file up to and onto the retry limit, which is 1200 seconds with the default
// parameters.
TEST_F(PlotManagerTest, UnreadableFilesAreRetriedAfterRetryInvalidSeconds) {
  test::write_text(root_ / "plots" / "broken.planet", "not a plot");
  write_config({root_ / "plots"});
  test::LogCapture log("ruvo.plotting.manager");
  auto manager = make_manager();
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 1);
  const auto failed = manager->failed_to_open_filenames();
  ASSERT_EQ(failed.size(), 1u);
  // The recorded failure time comes from the manual clock in whole seconds, so it can be compared
  // exactly.
  EXPECT_EQ(failed.begin()->second, 1'700'000'000);
  EXPECT_EQ(log.count("Failed to open file " + (root_ / "plots" / "broken.planet").string() + ". "), 1u);

  // One second short of the limit: 1199 seconds have passed since the failure, so the file is left
  // alone although a pass runs.
  clock_.advance(1199);
  manager->trigger_refresh();
  wait_for_pass_end(*manager, 2);
  EXPECT_EQ(log.count("Failed to open file "), 1u);  // not tried again yet

  // Now exactly 1200 seconds have passed, and that is enough. The new failure replaces the old
  // time, 1'700'000'000 + 1200 = 1'700'001'200, so the next wait starts from here.
  clock_.advance(1);
  manager->trigger_refresh();
  wait_for_pass_end(*manager, 3);
  EXPECT_EQ(log.count("Failed to open file "), 2u);
  EXPECT_EQ(manager->failed_to_open_filenames().begin()->second, 1'700'001'200);

  // A file that is gone leaves the list.
  fs::remove(root_ / "plots" / "broken.planet");
  manager->trigger_refresh();
  wait_for_pass_end(*manager, 4);
  EXPECT_TRUE(manager->failed_to_open_filenames().empty());
}

// A normal plot lies beside the contract plot to show that skipping one file doesn't cost the pass
// its other plots. Two passes run, because the single warning only means something if the file was
// met twice.
TEST_F(PlotManagerTest, ContractFormPlotsAreSkippedWithOneWarning) {
  test::place_plot(plots().pk_plot, root_ / "plots");
  const fs::path contract = test::place_plot(plots().contract_plot, root_ / "plots");
  write_config({root_ / "plots"});
  test::LogCapture log("ruvo.plotting.manager");
  auto manager = make_manager();
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 1);
  manager->trigger_refresh();
  const auto events = wait_for_pass_end(*manager, 2);
  EXPECT_EQ(manager->plot_count(), 1u);
  EXPECT_FALSE(manager->initial_refresh());  // no reset happened
  EXPECT_EQ(log.count("Not farming plot " + contract.string() + ": it is made for a pool contract"), 1u);
  EXPECT_EQ(log.at(spdlog::level::err).size(), 0u);
  for (const auto& e : events)
    for (const PlotInfo& info : e.result.loaded) EXPECT_TRUE(info.pool_public_key.has_value());
}

TEST_F(PlotManagerTest, APlotDatedBefore1970IsFarmedAsOfTheEpoch) {
  // A copy of its own: the shared plot's date must not change.
  fs::create_directories(root_ / "plots");
  const fs::path old = root_ / "plots" / plots().pk_plot.path.filename();
  fs::copy_file(plots().pk_plot.path, old);
  // Ten years before 1970, so the file time is negative when counted in seconds from the epoch.
  quorvex::test::set_modification_time(old, std::chrono::sys_days{std::chrono::year{1960} / 1 / 1});
  write_config({root_ / "plots"});
  test::LogCapture log("ruvo.plotting.manager");
  // The plot-list sender turns the time into an unsigned record field: a
  // negative one would fail the pass and reset the table every time.
  recorder_.on_event = [](PlotRefreshEvents, const PlotRefreshResult& result) {
    // Performs the same conversion as the real receiver, on the refresh thread. If it threw, the
    // pass would end in a reset, which the initial_refresh check below would reveal.
    for (const PlotInfo& info : result.loaded) (void)qvrx_rs::uint64(std::trunc(info.time_modified));
  };
  auto manager = make_manager();
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 1);
  manager->trigger_refresh();
  wait_for_pass_end(*manager, 2);
  EXPECT_EQ(manager->plot_count(), 1u);
  EXPECT_FALSE(manager->initial_refresh());  // no reset happened
  ASSERT_EQ(manager->plot_infos().size(), 1u);
  EXPECT_EQ(manager->plot_infos()[0].time_modified, 0.0);
  // Two passes have run but the warning came once: the plot stayed in the table and was not loaded
  // a second time.
  EXPECT_EQ(log.count("Plot " + old.string() + " has a modification time before 1970"), 1u);
  EXPECT_EQ(log.count("_refresh_callback raised"), 0u);
}

TEST_F(PlotManagerTest, TheTableStaysReadableWhileABatchOpensItsFiles) {
  // The batch's worker threads stop at their first look at the clock (after
  // opening their file) until the gate opens: a plot lock held across the
  // batch would block every reader of the table, and so every signage point.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // Workers that have reached the gate. The test waits for this to rise above 0, which proves
    // that a batch is under way before the table is read.
    int waiting = 0;
  };
  auto gate = std::make_shared<Gate>();
  const WallClock inner = clock_.clock();
  const WallClock gated = [gate, inner] {
    // Only the batch pool's threads are held. The refresh thread and the test thread read the same
    // clock and must pass, or the batch would never begin.
    if (current_thread_name().starts_with("plot-process")) {
      std::unique_lock guard(gate->mutex);
      ++gate->waiting;
      gate->changed.notify_all();
      gate->changed.wait(guard, [&] { return gate->open; });
    }
    return inner();
  };
  const auto open_gate = [gate] {
    std::lock_guard guard(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  };
  // Whatever fails below, the workers must be let go before the manager ends.
  const std::shared_ptr<void> opens_at_exit(nullptr, [&](void*) { open_gate(); });

  test::place_plot(plots().pk_plot, root_ / "plots");
  write_config({root_ / "plots"});
  // Built directly, because make_manager would install the ungated clock.
  PlotManager manager(root_, recorder_.callback(), std::nullopt, false, {}, gated);
  manager.set_public_keys({plots().farmer_pk}, {plots().pool_pk});
  manager.start_refreshing(10);
  {
    std::unique_lock guard(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(guard, 60s, [&] { return gate->waiting > 0; }));
  }
  // Read from another thread, so that a blocked plot lock shows as a timeout here and doesn't hang
  // the test itself.
  auto reader = std::async(std::launch::async, [&] { return manager.plot_infos().size(); });
  const bool answered = reader.wait_for(60s) == std::future_status::ready;
  // Opened before the assertion: if that fails and the test returns, the future from std::async
  // waits in its destructor for the reader, which could need the batch to finish first.
  open_gate();
  ASSERT_TRUE(answered) << "the plot table stayed locked while the batch was loading";
  EXPECT_EQ(reader.get(), 0u);  // the batch's plots join the table only at its end

  wait_for_pass_end(manager, 1);
  EXPECT_EQ(manager.plot_count(), 1u);
  manager.stop_refreshing();
}

// A harvester may start before it is configured. Such passes must end normally with nothing found,
// and a config.yaml written later must be picked up without a restart.
TEST_F(PlotManagerTest, MissingConfigMeansNoFoldersYet) {
  test::LogCapture log("ruvo.plotting.manager");
  auto manager = make_manager();
  manager->start_refreshing(10);
  auto events = wait_for_pass_end(*manager, 1);
  manager->trigger_refresh();
  events = wait_for_pass_end(*manager, 2);
  EXPECT_EQ(events.front().result.remaining, 0);
  // Two passes met the missing file and one message was logged.
  EXPECT_EQ(log.count("No config.yaml in "), 1u);
  EXPECT_EQ(log.at(spdlog::level::err).size(), 0u);

  test::place_plot(plots().pk_plot, root_ / "plots");
  write_config({root_ / "plots"});
  manager->trigger_refresh();
  events = wait_for_pass_end(*manager, 3);
  EXPECT_EQ(events.back().result.loaded.size(), 1u);
}

// The same file name in two folders is one plot. The first pass finds the second copy, the next
// skips it, and the last promotes it once the loaded copy is deleted.
TEST_F(PlotManagerTest, SecondCopiesAreDuplicates) {
  const fs::path a = test::place_plot(plots().pk_plot, root_ / "a");
  const fs::path b = test::place_plot(plots().pk_plot, root_ / "b");
  write_config({root_ / "a", root_ / "b"});
  test::LogCapture log("ruvo.plotting.manager");
  // One file per batch, so the copy in a/ is the one that loads.
  PlotsRefreshParameter parameter;
  // In a shared batch both files would be opened by parallel threads and either could claim the
  // name first.
  parameter.batch_size = qvrx_rs::uint32(1);
  auto manager = make_manager(parameter);
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 1);
  EXPECT_EQ(manager->plot_count(), 1u);
  EXPECT_THAT(manager->get_duplicates(), ElementsAre(b));  // sorted paths: a/ loads first
  EXPECT_EQ(log.count("Have multiple copies of the plot " + a.filename().string() + " in [" +
                      util::py_str(a.parent_path().string()) + ", " + util::py_str(b.parent_path().string()) + "]."),
            1u);
  manager->trigger_refresh();
  wait_for_pass_end(*manager, 2);
  EXPECT_EQ(log.count("Skip duplicated plot " + b.string()), 1u);

  // The loaded copy goes: it is reported removed and the second copy loads in the same pass.
  fs::remove(a);
  // Files that have gone are dropped before found files are loaded, so the name is free again when
  // b is reached, and one pass is enough.
  manager->trigger_refresh();
  const auto events = wait_for_pass_end(*manager, 3);
  EXPECT_THAT(events.back().result.removed, ElementsAre(a));
  ASSERT_EQ(events.back().result.loaded.size(), 1u);
  EXPECT_EQ(events.back().result.loaded[0].prover.get_filename(), b.string());
  EXPECT_TRUE(manager->get_duplicates().empty());
}

// Folders named with letters outside ASCII: the plot stays loaded from pass
// to pass (its path is not taken for another), and a second copy is named
// by its own folder.
TEST_F(PlotManagerTest, PlotsInFoldersWithNonAsciiNamesStayLoaded) {
  const fs::path a = test::place_plot(plots().pk_plot, root_ / fs::path(u8"a-pl\u00f6ts-\u20ac"));
  const fs::path b = test::place_plot(plots().pk_plot, root_ / fs::path(u8"b-pl\u00f6ts-\u0141"));
  write_config({a.parent_path(), b.parent_path()});
  test::LogCapture log("ruvo.plotting.manager");
  PlotsRefreshParameter parameter;
  parameter.batch_size = qvrx_rs::uint32(1);
  auto manager = make_manager(parameter);
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 1);
  ASSERT_EQ(manager->plot_count(), 1u);
  // The prover reports its path as UTF-8 text, so the expected value is converted the same way and
  // not through string(), whose encoding depends on the platform.
  EXPECT_EQ(manager->plot_infos().at(0).prover.get_filename(), util::path_to_utf8(a));
  EXPECT_THAT(manager->get_duplicates(), ElementsAre(b));
  manager->trigger_refresh();
  const auto events = wait_for_pass_end(*manager, 2);
  // A path text converted wrongly would no longer match the file found on disk, and the plot would
  // show up as removed and loaded again in each pass.
  EXPECT_TRUE(events.back().result.removed.empty());
  EXPECT_TRUE(events.back().result.loaded.empty());
  EXPECT_EQ(manager->plot_count(), 1u);
  EXPECT_THAT(manager->get_duplicates(), ElementsAre(b));
  EXPECT_EQ(log.count("Skip duplicated plot " + util::path_to_utf8(b)), 1u);
}

// Where the file system takes two spellings of a folder for one (Windows:
// letter case), folder entries that overlap in another spelling reach one
// file twice: it is one plot, not a copy of itself.
TEST_F(PlotManagerTest, OneFileReachedInTwoLetterCasesIsOnePlot) {
  const fs::path plot = test::place_plot(plots().pk_plot, root_ / "Plots" / "sub");
  std::string upper = util::path_to_utf8(root_ / "Plots" / "sub");
  // The cast matters: std::toupper is undefined for negative values, which a plain char above 127
  // can be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case path exists only where letter case doesn't separate names, so elsewhere the
  // test has nothing to check.
  if (!fs::exists(util::path_from_utf8(upper))) GTEST_SKIP() << "letter case tells paths apart here";
  // The recursive scan of Plots reaches the file through sub, and the second entry names sub
  // directly in capitals, so one file is found by two routes.
  test::write_text(root_ / "config.yaml",
                   "recursive_scan: true\ndirectories:\n- " + util::path_to_utf8(root_ / "Plots") + "\n- " + upper + "\n");
  test::LogCapture log("ruvo.plotting.manager");
  auto manager = make_manager();
  manager->start_refreshing(10);
  const auto events = wait_for_pass_end(*manager, 1);
  EXPECT_EQ(events.front().result.remaining, 1);  // one file found
  ASSERT_EQ(manager->plot_count(), 1u);
  // Compared as paths, not as text, because either spelling may be the one that was kept.
  EXPECT_TRUE(util::same_path(util::path_from_utf8(manager->plot_infos().at(0).prover.get_filename()), plot));
  EXPECT_TRUE(manager->get_duplicates().empty());
  EXPECT_FALSE(log.contains("Have multiple copies"));
}

// Three files in batches of two: the first batch handles 2 and leaves 1, the second handles 1 and
// leaves 0, and done reports the total of 3.
TEST_F(PlotManagerTest, BatchesFollowTheBatchSize) {
  for (const char* folder : {"a", "b", "c"}) test::place_plot(plots().pk_plot, root_ / folder);
  write_config({root_ / "a", root_ / "b", root_ / "c"});
  PlotsRefreshParameter parameter;
  parameter.batch_size = qvrx_rs::uint32(2);
  auto manager = make_manager(parameter);
  manager->start_refreshing(10);
  const auto events = wait_for_pass_end(*manager, 1);
  // One started event, two batches and one done event.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].result.remaining, 3);
  EXPECT_EQ(events[1].result.processed, 2);
  EXPECT_EQ(events[1].result.remaining, 1);
  EXPECT_EQ(events[2].result.processed, 1);
  EXPECT_EQ(events[2].result.remaining, 0);
  EXPECT_EQ(events[3].result.processed, 3);
  // Processed counts files looked at and loaded counts plots gained. Here the three files share
  // one name, so 3 are processed and 1 is loaded.
  EXPECT_EQ(events[3].result.loaded.size(), 1u);  // one plot, two duplicates
}

// The first manager saves the cache and is destroyed at the end of its block, which also ends its
// thread; the second manager then starts from that file alone.
TEST_F(PlotManagerTest, CacheServesTheNextStart) {
  test::place_plot(plots().pk_plot, root_ / "plots");
  write_config({root_ / "plots"});
  {
    auto manager = make_manager();
    manager->start_refreshing(10);
    wait_for_pass_end(*manager, 1);
  }
  test::LogCapture log("ruvo.plotting.manager");
  // A recorder of its own, so the pass of the first manager doesn't satisfy the wait for this one.
  EventRecorder second;
  PlotManager manager(root_, second.callback(), std::nullopt, false, {}, clock_.clock());
  manager.set_public_keys({plots().farmer_pk}, {plots().pool_pk});
  EXPECT_EQ(manager.cache().size(), 0u);  // nothing read at construction
  manager.start_refreshing(10);
  second.wait_for_passes(1);
  // One cache hit and no process_file message together show that the plot's data came from the
  // saved file.
  EXPECT_EQ(log.count("cache_hit: True"), 1u);
  EXPECT_EQ(log.count("process_file "), 0u);
  EXPECT_EQ(manager.plot_count(), 1u);
}

// Records the thread of each "ruvo.plotting.cache" message that begins with
// `prefix`.
class CacheLogThreads {
 public:
  // Adds a sink to the shared logger without any lock on the sink list, so construct this before a
  // manager can log from another thread.
  explicit CacheLogThreads(std::string prefix)
      : logger_(ruvo::get_logger("ruvo.plotting.cache")), sink_(std::make_shared<Sink>(std::move(prefix))) {
    logger_->sinks().push_back(sink_);
  }
  // Takes the sink out again. Declared before the manager, this object is destroyed after it, when
  // the refresh thread has ended and no longer walks the sink list.
  ~CacheLogThreads() { std::erase(logger_->sinks(), sink_); }
  std::vector<std::size_t> threads() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->threads;
  }

 private:
  // The base class holds its own lock while a message is delivered, but readers of the thread list
  // don't take that one, hence the second mutex.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::string p) : prefix(std::move(p)) {}
    const std::string prefix;
    mutable std::mutex mutex;
    std::vector<std::size_t> threads;
    void sink_it_(const spdlog::details::log_msg& message) override {
      if (!std::string_view(message.payload.data(), message.payload.size()).starts_with(prefix)) return;
      std::lock_guard lock(mutex);
      // The message carries the id of the thread that logged it, in the same form as spdlog's own
      // thread_id(), so the two can be compared.
      threads.push_back(message.thread_id);
    }
    void flush_() override {}
  };
  ruvo::Logger logger_;
  std::shared_ptr<Sink> sink_;
};

TEST_F(PlotManagerTest, TheCacheIsReadOnTheRefreshThreadOnce) {
  // The pool's handshake starts refreshing on the event loop: reading and
  // parsing a large cache there would hold up every connection.
  test::place_plot(plots().pk_plot, root_ / "plots");
  write_config({root_ / "plots"});
  {
    auto manager = make_manager();
    manager->start_refreshing(10);
    wait_for_pass_end(*manager, 1);
  }
  test::LogCapture log("ruvo.plotting.cache");
  // In place before the second manager exists, so a read during construction would be caught as
  // well.
  CacheLogThreads loads("Loaded ");
  auto manager = make_manager();
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 1);
  ASSERT_EQ(loads.threads().size(), 1u);
  // start_refreshing was called on this thread, so a different id proves that the read was handed
  // to the refresh thread.
  EXPECT_NE(loads.threads()[0], spdlog::details::os::thread_id());
  EXPECT_EQ(log.count("Parsed 1 cache entries in "), 1u);

  // A later start (the next login) finds the table in memory, as new as the
  // file or newer: the file is not read again.
  manager->stop_refreshing();
  // The clock hasn't moved since the last pass, so without the trigger the new thread would find
  // nothing due and the wait below would time out.
  manager->trigger_refresh();
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 2);
  EXPECT_EQ(loads.threads().size(), 1u);
  EXPECT_EQ(manager->plot_count(), 1u);
}

TEST_F(PlotManagerTest, ErrorsOfAPassResetTheTableAndTheThreadGoesOn) {
  test::place_plot(plots().pk_plot, root_ / "plots");
  write_config({root_ / "plots"});
  test::LogCapture log("ruvo.plotting.manager");
  auto manager = make_manager();
  manager->start_refreshing(10);
  wait_for_pass_end(*manager, 1);
  EXPECT_EQ(manager->plot_count(), 1u);

  std::atomic<bool> fail{true};
  recorder_.on_event = [&](PlotRefreshEvents event, const PlotRefreshResult&) {
    // The exchange makes the failure happen once: the first started event throws and clears the
    // flag, and later passes run normally. Other events don't touch the flag.
    if (event == PlotRefreshEvents::started && fail.exchange(false)) throw ruvo::RuntimeError("sender broke");
  };
  manager->trigger_refresh();
  wait_for_pass_end(*manager, 2, /*count_started=*/true);  // the reset sets the last refresh time
  EXPECT_EQ(manager->plot_count(), 0u);
  EXPECT_TRUE(manager->initial_refresh());
  EXPECT_EQ(log.count("_refresh_callback raised: sender broke with the traceback: "), 1u);

  manager->trigger_refresh();
  // The total is 2 although this is the third pass, because the failed one never reached its done
  // event. The plot counts as newly loaded, since the reset had emptied the table.
  const auto events = wait_for_pass_end(*manager, 2);
  EXPECT_EQ(events.back().result.loaded.size(), 1u);
  EXPECT_EQ(manager->plot_count(), 1u);
}

// The interval of 60 seconds makes waiting visible: a stop that only took effect at the next check
// would exceed the 30-second bound.
TEST_F(PlotManagerTest, StartTwiceMakesOneThreadAndStopIsPrompt) {
  write_config({});
  test::LogCapture log("ruvo.plotting.cache");
  auto manager = make_manager();
  manager->start_refreshing(60'000);
  manager->start_refreshing(60'000);
  wait_for_pass_end(*manager, 1);
  EXPECT_EQ(log.count("Cache "), 1u);  // the cache was read once
  const auto before = std::chrono::steady_clock::now();
  manager->stop_refreshing();  // a thread waiting 60 s ends at once
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  manager->stop_refreshing();
  manager->start_refreshing(60'000);
  EXPECT_EQ(log.count("Cache "), 1u);  // the table in memory serves the next start
  manager->stop_refreshing();
  // No folders means no batches, so the single pass gave started and done. The clock stood still,
  // so the restarted thread added nothing.
  EXPECT_EQ(recorder_.events().size(), 2u);  // the second thread found no pass due
}

// Uses no thread: needs_refresh is worked out from the clock and the last refresh time. The
// boundary is exclusive, so 120 seconds is not yet due and 120.5 is.
TEST_F(PlotManagerTest, RefreshTimingFollowsTheInterval) {
  auto manager = make_manager();
  EXPECT_TRUE(manager->needs_refresh());  // never refreshed
  manager->reset();
  EXPECT_FALSE(manager->needs_refresh());
  clock_.advance(120);
  EXPECT_FALSE(manager->needs_refresh());  // exactly the interval
  clock_.advance(0.5);
  EXPECT_TRUE(manager->needs_refresh());
  manager->reset();
  // No time has passed since the reset, so only the trigger can make the next pass due.
  manager->trigger_refresh();
  EXPECT_TRUE(manager->needs_refresh());
}

// Nothing is refreshed here, so the manager is given an empty callback. One key list alone is not
// enough for public_keys_available.
TEST_F(PlotManagerTest, KeysAndDecompressorSettings) {
  PlotManager manager(root_, {}, std::nullopt, false, {}, clock_.clock());
  EXPECT_FALSE(manager.public_keys_available());
  manager.set_public_keys({plots().farmer_pk}, {});
  EXPECT_FALSE(manager.public_keys_available());
  manager.set_public_keys({plots().farmer_pk}, {plots().pool_pk});
  EXPECT_TRUE(manager.public_keys_available());

  test::LogCapture log("ruvo.plotting.manager");
  EXPECT_EQ(manager.configure_decompressor(0, 0, false, 7, false, 0, false, 20), HarvestingMode::CPU);
  EXPECT_EQ(manager.max_compression_level_allowed(), 7);
  EXPECT_TRUE(log.lines().empty());
  // Two requests are softened at once: level 8 becomes 7, and the GPU request falls back to the
  // CPU. The counts 2 and 4 appear in the second message, and the expectation relies on GPU set-up
  // failing on the test machine.
  EXPECT_EQ(manager.configure_decompressor(2, 4, false, 8, true, 0, false, 20), HarvestingMode::CPU);
  EXPECT_EQ(manager.max_compression_level_allowed(), 7);
  EXPECT_EQ(manager.context_count(), 2);
  EXPECT_THAT(log.at(spdlog::level::err),
              ElementsAre("Currently only compression levels up to 7 are allowed, while 8 was specified.Setting "
                          "max_compression_level_allowed to 7.",
                          "GPU harvesting failed initialization. Falling back to CPU harvesting: 2 decompressors "
                          "count, 4 threads."));
  // A negative count is not adjusted and logged as the excessive level was; it is refused with an
  // exception.
  EXPECT_THROW(manager.configure_decompressor(-1, 0, false, 7, false, 0, false, 20), ruvo::ValueError);
}

}  // namespace
}  // namespace ruvo::plotting
