#include "ruvo/server/paced_log_timer.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace ruvo::server {
namespace {

using namespace std::chrono_literals;

// The loop ends as soon as it has no work left; a pending timer would hold it
// for the whole wait (an hour), far past the bound.
constexpr auto kBound = 30s;

TEST(SteadyTimerScheduler, ADueCallComesAndACancelledOneLeavesTheLoopNoWork) {
  boost::asio::io_context io;
  const auto schedule = steady_timer_scheduler(io.get_executor());
  int calls = 0;
  (void)schedule(0.001, [&calls] { ++calls; });
  io.run_for(kBound);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(io.stopped());

  io.restart();
  const auto cancel = schedule(3600, [&calls] { ++calls; });
  cancel();
  io.run_for(kBound);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(calls, 1);
  cancel();  // after the end: nothing
}

// A log that goes with its timer pending takes the timer with it: the loop
// ends at once, and nothing is written.
TEST(SteadyTimerScheduler, ALogDestroyedWithItsTimerPendingLeavesTheLoopNoWork) {
  quorvex::test::LogCapture capture("ruvo.test.paced_log_timer");
  const auto log = ruvo::get_logger("ruvo.test.paced_log_timer");
  boost::asio::io_context io;
  auto lines = std::make_unique<RateLimitedLog>(3600, RateLimitedLog::steady_seconds,
                                                steady_timer_scheduler(io.get_executor()));
  lines->log(log, spdlog::level::warn, "refused {}", 0);
  lines->log(log, spdlog::level::warn, "refused {}", 1);
  EXPECT_TRUE(lines->timer_pending());
  lines.reset();
  io.run_for(kBound);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(capture.at(spdlog::level::warn), std::vector<std::string>{"refused 0"});
}

}  // namespace
}  // namespace ruvo::server
