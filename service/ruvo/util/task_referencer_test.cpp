/*
 * Checks the task registry from outside: tasks are put on an io_context that the test drives by
 * hand, and the registry's size, the handles and the captured log text are compared before and
 * after. Nothing runs until the loop is driven, so what a test sees between create_task and run()
 * is the pending state. Many bodies are lambda coroutines that reach their captures through the
 * lambda object, so that object has to stay alive until its coroutine has ended.
 */
#include "ruvo/util/task_referencer.hpp"

#include <chrono>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/log_exceptions_async.hpp"

namespace {

using namespace ruvo::util;
using boost::asio::awaitable;
using namespace std::chrono_literals;

// The timer lives in the coroutine frame, so it lasts as long as the wait. A cancelled wait throws
// system_error with operation_aborted at once, which lets tests use 10 s sleeps without taking
// that long.
awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Records what the registry logs (and anything else at WARNING or above).
class Registry : public ::testing::Test {
 protected:
  Registry() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_)) {
    sink_->set_pattern("%n|%l|%v");
    ruvo::add_root_handler(sink_);
  }
  // The sink writes into logged_, so it has to leave the root handlers before that stream is
  // destroyed.
  ~Registry() override { ruvo::clear_root_handlers(); }
  std::string logged() const { return logged_.str(); }

  // Members are destroyed in reverse order: registry_ goes before io_, so a test has to run io_
  // until its registered tasks are done. logged_ comes before sink_, which is built on it.
  boost::asio::io_context io_;
  TaskReferencer registry_;
  std::ostringstream logged_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(Registry, UnreferencedTaskRunsToItsEndOnALaterTurn) {
  bool finished = false;
  auto body = [&]() -> awaitable<void> {
    co_await sleep_for(1ms);
    finished = true;
  };
  registry_.create_task(io_.get_executor(), body(), "worker", true);
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_FALSE(finished);
  io_.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_EQ(logged(), "");
}

TEST_F(Registry, HoldsExactlyThePendingTasks) {
  auto quick = []() -> awaitable<int> { co_return 7; };
  auto slow = []() -> awaitable<int> {
    co_await sleep_for(5ms);
    co_return 8;
  };
  auto a = registry_.create_task(io_.get_executor(), quick());
  auto b = registry_.create_task(io_.get_executor(), slow(), "slow");
  EXPECT_TRUE(registry_.contains(a.id()) && registry_.contains(b.id()));
  EXPECT_EQ(a.name(), "Task-" + std::to_string(a.id()));
  EXPECT_EQ(b.name(), "slow");
  EXPECT_EQ(b.text(), "<Task pending name='slow'>");
  // One handler at a time, so the registry can be looked at after quick ends while slow still sits
  // in its 5 ms sleep.
  io_.run_one_for(100ms);
  while (!a.done()) io_.run_one_for(100ms);
  EXPECT_FALSE(registry_.contains(a.id()));
  EXPECT_TRUE(registry_.contains(b.id()));
  io_.run();
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_EQ(b.text(), "<Task finished name='slow'>");
}

TEST_F(Registry, WaitersGetTheResultOrTheError) {
  auto value = []() -> awaitable<std::string> {
    co_await sleep_for(1ms);
    co_return "done";
  };
  auto failing = []() -> awaitable<void> {
    co_await sleep_for(1ms);
    throw ProtocolError(Err::INVALID_HANDSHAKE);
  };
  auto producer = registry_.create_task(io_.get_executor(), value());
  auto failure = registry_.create_task(io_.get_executor(), failing());
  std::vector<std::string> seen;
  auto waiter = [&]() -> awaitable<void> {
    seen.push_back(co_await producer.wait());
    seen.push_back(co_await producer.wait());  // a done task answers at once
    try {
      co_await failure.wait();
    } catch (const ProtocolError& e) {
      seen.push_back(e.what());
    }
  };
  registry_.create_task(io_.get_executor(), waiter());
  io_.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"done", "done", "Error code: INVALID_HANDSHAKE []"}));
  EXPECT_FALSE(failure.cancelled());
  EXPECT_NE(failure.exception(), nullptr);
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_EQ(logged(), "");  // the registry does not log its tasks' failures
}

TEST_F(Registry, CancellationPassesThroughGuardsToTheWaiter) {
  bool body_went_on = false;
  auto guarded_sleeper = [&]() -> awaitable<void> {
    const LogExceptionsOptions consume{.consume = true};
    // Even with consume set, the cancellation has to come out of this await; if it were swallowed,
    // body_went_on would turn true and the task would end as finished.
    co_await log_exceptions_async(ruvo::get_logger("ruvo.test.tasks"), sleep_for(10s), consume);
    body_went_on = true;
  };
  auto task = registry_.create_task(io_.get_executor(), guarded_sleeper());
  bool waiter_saw_cancel = false;
  auto canceller = [&]() -> awaitable<void> {
    co_await sleep_for(1ms);
    task.cancel();
    try {
      co_await task.wait();
    } catch (const boost::system::system_error& e) {
      waiter_saw_cancel = e.code() == boost::asio::error::operation_aborted;
    }
  };
  registry_.create_task(io_.get_executor(), canceller());
  const auto started = std::chrono::steady_clock::now();
  io_.run();
  // Half the sleep's length: passing shows that the 10 s timer was cut short and did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(waiter_saw_cancel);
  EXPECT_FALSE(body_went_on);
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_EQ(logged(), "");
}

TEST_F(Registry, TaskCancelledBeforeItStartsNeverRuns) {
  bool ran = false;
  auto body = [&]() -> awaitable<void> {
    ran = true;
    co_return;
  };
  // body() only builds a suspended coroutine. The cancel below comes before the task's first turn,
  // so run_task ends with operation_aborted without awaiting it.
  auto task = registry_.create_task(io_.get_executor(), body());
  task.cancel();
  io_.run();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(Registry, CancellingTheWaiterCancelsTheAwaitedTask) {
  auto sleeper = registry_.create_task(io_.get_executor(), sleep_for(10s));
  boost::asio::cancellation_signal signal;
  bool waiter_cancelled = false;
  // This waiter is spawned directly, not through the registry, so it can be cancelled by its own
  // signal. Its wait() then finds the sleeper not done, cancels it and throws.
  boost::asio::co_spawn(
      io_,
      [&]() -> awaitable<void> { co_await sleeper.wait(); },
      boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
        waiter_cancelled = is_cancellation(error);
      }));
  auto canceller = [&]() -> awaitable<void> {
    co_await sleep_for(1ms);
    signal.emit(boost::asio::cancellation_type::terminal);
  };
  registry_.create_task(io_.get_executor(), canceller());
  io_.run();
  EXPECT_TRUE(waiter_cancelled);
  EXPECT_TRUE(sleeper.cancelled());
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(Registry, DoneCallbackForAnUnknownTaskWarns) {
  auto task = registry_.create_task(io_.get_executor(), []() -> awaitable<void> { co_return; }(),
                                    "gone");
  io_.run();
  // The run already removed the entry, so this second report finds none.
  registry_.task_done(task);
  EXPECT_EQ(logged(),
            "ruvo.util.task_referencer|warning|Task not found in task referencer: "
            "<Task finished name='gone'>\n");
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(Registry, TasksLeftPendingWhenTheLoopGoesAwayLeaveTheRegistry) {
  auto local = std::make_unique<boost::asio::io_context>();
  auto sleeper = registry_.create_task(local->get_executor(), sleep_for(10s));
  auto waiter = [&]() -> awaitable<void> { co_await sleeper.wait(); };
  registry_.create_task(local->get_executor(), waiter());
  local->run_for(5ms);
  EXPECT_EQ(registry_.size(), 2u);
  // Destroying the loop destroys both frames; each TaskRunGuard sees no outcome and calls
  // abandon(), which leaves no log line.
  local.reset();
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_TRUE(sleeper.done());
  EXPECT_EQ(logged(), "");
}

TEST_F(Registry, ProcessWideRegistry) {
  // The registry is shared by the process, so the counts are taken relative to this start.
  const auto before = global_task_referencer().size();
  int result = 0;
  auto task = create_referenced_task(io_.get_executor(), []() -> awaitable<int> { co_return 3; }());
  EXPECT_EQ(global_task_referencer().size(), before + 1);
  boost::asio::co_spawn(io_, [&]() -> awaitable<void> { result = co_await task.wait(); },
                        boost::asio::detached);
  io_.run();
  EXPECT_EQ(result, 3);
  EXPECT_EQ(global_task_referencer().size(), before);
}

}  // namespace
