// Signal handlers: the scope and its tasks, deliveries of real signals
// through the installed handler, replacement and pruning.

#include "ruvo/server/signal_handlers.hpp"

#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ruvo/server/async_queue.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends the coroutine instead of blocking the thread, so handler tasks, posted callbacks and
// signal waits on the same loop keep running meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `test` on a fresh loop to its end and rethrows its failure.
void run(asio::io_context& io, asio::awaitable<void> test) {
  std::exception_ptr error;
  bool finished = false;
  // Runs inside run_for below, so the locals it refers to are still alive. The failure is stored
  // here and rethrown only once the loop has returned.
  asio::co_spawn(io, std::move(test), [&](std::exception_ptr failure) {
    error = failure;
    finished = true;
    // An installed handler leaves a signal wait pending even after its scope has ended, and that
    // counts as work. Without the stop, run_for would go on until its time limit.
    io.stop();
  });
  // Bounds a test that hangs. After a timeout `finished` is still false and the assertion below
  // returns before `error` is looked at.
  io.run_for(10s);
  ASSERT_TRUE(finished) << "the test coroutine did not end";
  if (error) std::rethrow_exception(error);
}

// Waits until `predicate` holds, polling the loop, at most `limit`.
template <class Predicate>
asio::awaitable<bool> eventually(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
  // The predicate is checked before the deadline: one that already holds gives true without
  // suspending, and one that turns true during the last pause still counts, even if that pause
  // overran the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(5ms);
  }
  co_return true;
}

// Ids identify tasks across pruning, which moves the remaining ones into a new vector.
std::vector<std::uint64_t> ids_of(const std::vector<util::Task<void>>& tasks) {
  std::vector<std::uint64_t> ids;
  for (const auto& task : tasks) ids.push_back(task.id());
  return ids;
}

TEST(SignalNames, TableOfSignals) {
  EXPECT_EQ(signal_name(Signal::sigint), "SIGINT");
  EXPECT_EQ(signal_name(Signal::sigterm), "SIGTERM");
  EXPECT_EQ(signal_name(Signal::sigbreak), "SIGBREAK");
  // Where SIGBREAK is missing its number is an empty optional, which equals no int, so the lookup
  // passes over it and goes on to SIGINT and SIGTERM.
  EXPECT_EQ(signal_from_number(SIGINT), Signal::sigint);
  EXPECT_EQ(signal_from_number(SIGTERM), Signal::sigterm);
  EXPECT_EQ(signal_from_number(SIGSEGV), std::nullopt);
  // SIGBREAK first, where the platform has it.
  std::vector<Signal> hooked{Signal::sigint, Signal::sigterm};
  // Expects three members where SIGBREAK exists and two elsewhere.
  if (signal_number(Signal::sigbreak)) hooked.insert(hooked.begin(), Signal::sigbreak);
  EXPECT_EQ(hooked_signals(), hooked);
}

TEST(SignalHandlersScope, EndsWithItsBodyAndKeepsTheBodysFailure) {
  asio::io_context io;
  // The lambda is a temporary that lives until the whole run call ends. The coroutine reaches its
  // captures through it, so it has to finish inside run.
  run(io, [&]() -> asio::awaitable<void> {
    bool ran = false;
    auto body = [&](SignalHandlers& handlers) -> asio::awaitable<void> {
      EXPECT_TRUE(handlers.tasks().empty());
      ran = true;
      co_return;
    };
    co_await SignalHandlers::manage(body);
    EXPECT_TRUE(ran);
    bool caught = false;
    auto failing_body = [](SignalHandlers&) -> asio::awaitable<void> {
      throw std::runtime_error("body failed");
      // Never reached, but it makes the lambda a coroutine: the exception then leaves when the
      // body is awaited, not when it is called.
      co_return;
    };
    try {
      co_await SignalHandlers::manage(failing_body);
    } catch (const std::runtime_error& error) {
      caught = std::string(error.what()) == "body failed";
    }
    EXPECT_TRUE(caught);
  }());
}

TEST(SignalHandlersScope, WaitsForListedTasksAndReportsTheirFailure) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    bool handler_finished = false;
    // A slow handler: the scope waits for it.
    auto slow_handler = [&](Signal, const asio::any_io_executor&) -> asio::awaitable<void> {
      co_await pause(50ms);
      handler_finished = true;
    };
    auto body = [&](SignalHandlers& handlers) -> asio::awaitable<void> {
      // Starts the task directly, without raising a real signal. The body ends right after, so the
      // flag can be true later only if manage waits out the 50 ms.
      handlers.loop_safe_sync_signal_handler_for_async(Signal::sigint, executor, slow_handler);
      co_return;
    };
    co_await SignalHandlers::manage(body);
    EXPECT_TRUE(handler_finished);

    // A handler that failed (and stays listed) ends a normal body with its
    // failure.
    bool caught = false;
    auto failing_handler = [](Signal, const asio::any_io_executor&) -> asio::awaitable<void> {
      throw std::logic_error("handler failed");
      co_return;
    };
    auto body_with_failure = [&](SignalHandlers& handlers) -> asio::awaitable<void> {
      handlers.loop_safe_sync_signal_handler_for_async(Signal::sigterm, executor, failing_handler);
      // Long enough for the task to fail while the body still runs. No later delivery prunes it,
      // so manage finds it done but still listed.
      co_await pause(20ms);
    };
    try {
      co_await SignalHandlers::manage(body_with_failure);
    } catch (const std::logic_error& error) {
      caught = std::string(error.what()) == "handler failed";
    }
    EXPECT_TRUE(caught);
  }());
}

TEST(SignalHandlersScope, ReportsTheFailureThatCameFirstNotTheFirstListed) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Declared outside the scope because the slow task still waits on it after manage has ended.
    AsyncEvent release(executor);
    // Listed first, still running when the scope ends; fails only later.
    auto slow_handler = [&](Signal, const asio::any_io_executor&) -> asio::awaitable<void> {
      co_await release.wait();
      throw std::logic_error("slow handler failed");
    };
    auto failing_handler = [](Signal, const asio::any_io_executor&) -> asio::awaitable<void> {
      throw std::logic_error("quick handler failed");
      co_return;
    };
    auto body = [&](SignalHandlers& handlers) -> asio::awaitable<void> {
      handlers.loop_safe_sync_signal_handler_for_async(Signal::sigint, executor, slow_handler);
      handlers.loop_safe_sync_signal_handler_for_async(Signal::sigterm, executor, failing_handler);
      const auto& tasks = handlers.tasks();
      // Index 1 is the failing task: the slow one was still pending when the second call pruned,
      // so it kept index 0.
      const auto second_done = [&] { return tasks[1].done(); };
      EXPECT_TRUE(co_await eventually(second_done));
    };
    std::string caught;
    try {
      // A wait in list order would hang here on the slow task, since `release` is set only after
      // manage has returned.
      co_await SignalHandlers::manage(body);
    } catch (const std::logic_error& error) {
      caught = error.what();
    }
    EXPECT_EQ(caught, "quick handler failed");
    release.set();
  }());
}

TEST(SignalHandlersScope, APrunedFailureIsNeverReported) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto failing_handler = [](Signal, const asio::any_io_executor&) -> asio::awaitable<void> {
      throw std::logic_error("handler failed");
      co_return;
    };
    auto ending_handler = [](Signal, const asio::any_io_executor&) -> asio::awaitable<void> { co_return; };
    auto body = [&](SignalHandlers& handlers) -> asio::awaitable<void> {
      handlers.loop_safe_sync_signal_handler_for_async(Signal::sigint, executor, failing_handler);
      co_await pause(20ms);
      // The next delivery prunes the failed task before adding its own.
      handlers.loop_safe_sync_signal_handler_for_async(Signal::sigint, executor, ending_handler);
      EXPECT_EQ(handlers.tasks().size(), 1u);
    };
    // Only the successful task is listed now. Nothing catches here, so a report of the pruned
    // failure would leave through run and fail the test.
    co_await SignalHandlers::manage(body);
  }());
}

TEST(SignalHandlersPruning, KeepsPendingTasksInOrder) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto handlers = std::make_shared<SignalHandlers>(executor);
    AsyncEvent release(executor);
    auto waits = [&](Signal, const asio::any_io_executor&) -> asio::awaitable<void> { co_await release.wait(); };
    auto ends = [](Signal, const asio::any_io_executor&) -> asio::awaitable<void> { co_return; };
    handlers->loop_safe_sync_signal_handler_for_async(Signal::sigint, executor, waits);
    const auto first = handlers->tasks()[0].id();
    handlers->loop_safe_sync_signal_handler_for_async(Signal::sigint, executor, ends);
    // No co_await separates the three calls, so the second task is not done yet when this one
    // prunes. That is why index 2 exists below.
    handlers->loop_safe_sync_signal_handler_for_async(Signal::sigint, executor, waits);
    const auto third = handlers->tasks()[2].id();
    co_await pause(20ms);
    EXPECT_EQ(handlers->tasks().size(), 3u);  // done tasks stay listed until pruned
    handlers->remove_done_handlers();
    // The list goes from first, second, third to first, third.
    EXPECT_EQ(ids_of(handlers->tasks()), (std::vector<std::uint64_t>{first, third}));
    release.set();
    // Lets both waiting runs finish before `release` and the lambda they refer to are destroyed.
    for (const auto& task : handlers->tasks()) co_await task.wait();
  }());
}

TEST(SignalHandlersInstalled, RealSignalsReachTheLastInstalledHandlerOnTheLoop) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<Signal> seen_by_a, seen_by_b;
    std::thread::id loop_thread = std::this_thread::get_id();
    bool on_loop = true;
    auto executor = co_await asio::this_coro::executor;
    AsyncEvent release(executor);  // outlives the scope's wait
    auto handler_a = [&](Signal signal, const asio::any_io_executor&) -> asio::awaitable<void> {
      seen_by_a.push_back(signal);
      co_return;
    };
    auto handler_b = [&](Signal signal, const asio::any_io_executor&) -> asio::awaitable<void> {
      // Once false it stays false, so a single run on another thread is enough to fail the check
      // at the end.
      on_loop = on_loop && std::this_thread::get_id() == loop_thread;
      seen_by_b.push_back(signal);
      co_await release.wait();
    };
    auto b_saw_two = [&] { return seen_by_b.size() == 2; };
    auto b_saw_three = [&] { return seen_by_b.size() == 3; };
    auto body = [&](SignalHandlers& handlers) -> asio::awaitable<void> {
      handlers.setup_async_signal_handler(handler_a);
      handlers.setup_async_signal_handler(handler_b);
      // Gives the loop a turn to run the posted cancel that ends the wait of handler_a's
      // installation.
      co_await pause(10ms);
      std::raise(SIGINT);
      // Raised before the loop gets a turn. Asio queues a signal that finds no wait armed, so the
      // re-armed wait picks up the second one.
      std::raise(SIGINT);
      EXPECT_TRUE(co_await eventually(b_saw_two));
      // Two deliveries while the first run still waits: two tasks.
      EXPECT_EQ(handlers.tasks().size(), 2u);
      std::raise(SIGTERM);
      EXPECT_TRUE(co_await eventually(b_saw_three));
      // Must come before the body ends: manage waits for all three runs, and each of them is
      // blocked on this event.
      release.set();
    };
    // The installation outlives the scope and its handler refers to locals of this coroutine, so
    // no signal may be raised once the coroutine has ended.
    co_await SignalHandlers::manage(body);
    EXPECT_TRUE(seen_by_a.empty());
    EXPECT_EQ(seen_by_b, (std::vector<Signal>{Signal::sigint, Signal::sigint, Signal::sigterm}));
    EXPECT_TRUE(on_loop);
  }());
}

TEST(SignalHandlersInstalled, SyncHandlerRunsOnTheLoopWithTheMember) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<Signal> seen;
    auto saw_one = [&] { return seen.size() == 1; };
    auto body = [&](SignalHandlers& handlers) -> asio::awaitable<void> {
      handlers.setup_sync_signal_handler([&](Signal signal, const asio::any_io_executor&) { seen.push_back(signal); });
      co_await pause(10ms);
      // The handler must already be installed, as the default action of SIGTERM ends the process.
      // Raising only wakes the loop; the handler runs during the pauses of the wait below.
      std::raise(SIGTERM);
      EXPECT_TRUE(co_await eventually(saw_one));
      // A synchronous handler is called straight from the signal wait, so no task is listed and
      // manage has nothing to wait for.
      EXPECT_TRUE(handlers.tasks().empty());
    };
    co_await SignalHandlers::manage(body);
    EXPECT_EQ(seen, std::vector<Signal>{Signal::sigterm});
  }());
}

}  // namespace
}  // namespace ruvo::server
