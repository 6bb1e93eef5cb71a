#include "ruvo/server/handler_watchdog.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ruvo::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class HandlerWatchdogTest : public ::testing::Test {
 protected:
  // Runs the loop for `duration` (time passes for the watched handlers).
  void pass(std::chrono::milliseconds duration) {
    io_.restart();
    io_.run_for(duration);
  }

  asio::io_context io_;
  std::vector<std::uint64_t> expired_;
  HandlerWatchdog watchdog_{io_.get_executor(), 200ms, [this](std::uint64_t id) { expired_.push_back(id); }};
};

TEST_F(HandlerWatchdogTest, AHandlerThatReturnsInTimeNeverExpires) {
  {
    auto watch = watchdog_.watch(1);
    pass(50ms);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_EQ(watchdog_.watched(), 0u);
  pass(300ms);
  EXPECT_TRUE(expired_.empty());
}

// One timer serves handlers that started at different times: each expires at
// its own limit, once, and one that returned meanwhile is left alone.
TEST_F(HandlerWatchdogTest, EachHandlerExpiresAtItsOwnLimit) {
  auto first = watchdog_.watch(1);
  pass(100ms);
  std::optional<HandlerWatchdog::Registration> returns_early(watchdog_.watch(2));
  auto third = watchdog_.watch(3);
  pass(20ms);
  returns_early.reset();
  pass(130ms);  // about 250 ms after the first, 150 ms after the others
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(third.expired());
  EXPECT_EQ(expired_, std::vector<std::uint64_t>{1});
  pass(150ms);
  EXPECT_TRUE(third.expired());
  EXPECT_EQ(expired_, (std::vector<std::uint64_t>{1, 3}));
  pass(250ms);
  EXPECT_EQ(expired_.size(), 2u);
  EXPECT_EQ(watchdog_.watched(), 2u);
}

TEST_F(HandlerWatchdogTest, StopEndsEveryWatchAndLeavesTheLoopNoWork) {
  auto watch = watchdog_.watch(1);
  watchdog_.stop();
  io_.restart();
  const auto start = std::chrono::steady_clock::now();
  io_.run_for(1s);  // returns as soon as no work is left
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(expired_.empty());
  auto later = watchdog_.watch(2);
  pass(300ms);
  EXPECT_TRUE(expired_.empty());
}

}  // namespace
}  // namespace ruvo::server
