#include "base/rate_limited_log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/manual_scheduler.hpp"

namespace {

// A burst writes one line; the next line after the interval says how many
// were held back, and a quiet line after that says nothing of them again.
TEST(RateLimitedLog, ABurstWritesOneLineAndTheNextTellsHowManyWereHeldBack) {
  quorvex::test::LogCapture capture("ruvo.test.rate_limited_log");
  const auto log = ruvo::get_logger("ruvo.test.rate_limited_log");
  double now = 500;
  ruvo::RateLimitedLog lines(10, [&now] { return now; });
  for (int i = 0; i < 1000; ++i) {
    lines.log(log, spdlog::level::warn, "refused {}", i);
    now += 0.005;  // 5 s in all: one interval is not over
  }
  now = 510;  // the interval since the first line has just passed
  lines.log(log, spdlog::level::warn, "refused {}", 1000);
  now = 519.9;
  lines.log(log, spdlog::level::warn, "refused {}", 1001);
  now = 525;
  lines.log(log, spdlog::level::info, "refused {}", 1002);
  EXPECT_EQ(capture.at(spdlog::level::warn),
            (std::vector<std::string>{"refused 0", "refused 1000 (999 more since the last such line)"}));
  EXPECT_EQ(capture.at(spdlog::level::info), (std::vector<std::string>{"refused 1002 (1 more since the last such line)"}));
}

TEST(RateLimitedLog, EachDueOccurrenceReportsTheOnesHeldBackBeforeIt) {
  double now = 0;
  ruvo::RateLimitedLog lines(2, [&now] { return now; });
  EXPECT_EQ(lines.occur(), 0u);
  EXPECT_EQ(lines.occur(), std::nullopt);
  EXPECT_EQ(lines.occur(), std::nullopt);
  now = 1.999;
  EXPECT_EQ(lines.occur(), std::nullopt);
  now = 2;
  EXPECT_EQ(lines.occur(), 3u);
  now = 100;
  EXPECT_EQ(lines.occur(), 0u);
  // Braces in an argument are text, not a format.
  quorvex::test::LogCapture capture("ruvo.test.rate_limited_log");
  now = 200;
  lines.log(ruvo::get_logger("ruvo.test.rate_limited_log"), spdlog::level::warn, "from {}", std::string("{}"));
  EXPECT_EQ(capture.at(spdlog::level::warn), std::vector<std::string>{"from {}"});
}

using quorvex::test::ManualScheduler;

constexpr const char* kFlushLogger = "ruvo.test.rate_limited_log.flush";

// The last occurrences of a burst are written once the interval has passed,
// with no further occurrence: one timer for the whole burst, which waits on
// when it comes before the log's clock says the interval is over.
TEST(RateLimitedLog, AHeldBackCountIsWrittenOnceTheIntervalPassesWithoutAFurtherOccurrence) {
  quorvex::test::LogCapture capture(kFlushLogger);
  const auto log = ruvo::get_logger(kFlushLogger);
  ManualScheduler timers;
  double now = 100;
  ruvo::RateLimitedLog lines(10, [&now] { return now; }, timers.scheduler());
  lines.log(log, spdlog::level::warn, "refused {}", 0);
  EXPECT_TRUE(timers.calls.empty());
  for (int i = 1; i <= 4; ++i) {
    now = 100 + i;
    lines.log(log, spdlog::level::warn, "refused {}", i);
  }
  ASSERT_EQ(timers.calls.size(), 1u);
  EXPECT_DOUBLE_EQ(timers.calls[0]->delay_seconds, 9);
  EXPECT_TRUE(lines.timer_pending());

  now = 105;  // early by the log's clock: nothing yet, the rest of the wait
  EXPECT_EQ(timers.run_pending(), 1);
  EXPECT_EQ(capture.at(spdlog::level::warn), std::vector<std::string>{"refused 0"});
  ASSERT_EQ(timers.calls.size(), 2u);
  EXPECT_DOUBLE_EQ(timers.calls[1]->delay_seconds, 5);

  now = 110;
  EXPECT_EQ(timers.run_pending(), 1);
  EXPECT_FALSE(lines.timer_pending());
  EXPECT_EQ(capture.at(spdlog::level::warn),
            (std::vector<std::string>{"refused 0", "refused 4 (3 more since the last such line)"}));

  // The timer's line counts as a line: one held back after it comes on the
  // next timer, alone, as it was.
  now = 115;
  lines.log(log, spdlog::level::warn, "refused {}", 5);
  EXPECT_EQ(timers.pending_count(), 1u);
  now = 120;
  EXPECT_EQ(timers.run_pending(), 1);
  EXPECT_EQ(capture.at(spdlog::level::warn),
            (std::vector<std::string>{"refused 0", "refused 4 (3 more since the last such line)", "refused 5"}));
  EXPECT_EQ(timers.pending_count(), 0u);
}

// No timer for a lone line; a timer that finds its occurrences told by a due
// line, or the last one counted without a text, writes nothing.
TEST(RateLimitedLog, NothingIsWrittenWhenNothingIsHeldBack) {
  quorvex::test::LogCapture capture(kFlushLogger);
  const auto log = ruvo::get_logger(kFlushLogger);
  ManualScheduler timers;
  double now = 100;
  ruvo::RateLimitedLog lines(10, [&now] { return now; }, timers.scheduler());
  lines.log(log, spdlog::level::warn, "a");
  now = 150;
  lines.log(log, spdlog::level::warn, "b");
  EXPECT_TRUE(timers.calls.empty());

  now = 151;
  lines.log(log, spdlog::level::warn, "c");
  now = 160;
  lines.log(log, spdlog::level::warn, "d");  // due: tells of "c"
  now = 171;
  EXPECT_EQ(timers.run_pending(), 1);
  EXPECT_EQ(timers.pending_count(), 0u);

  now = 172;
  lines.log(log, spdlog::level::warn, "e");  // due
  now = 173;
  lines.log(log, spdlog::level::warn, "f");  // held back with its text ...
  EXPECT_EQ(lines.occur(), std::nullopt);    // ... then one without
  now = 183;
  EXPECT_EQ(timers.run_pending(), 1);
  EXPECT_EQ(capture.at(spdlog::level::warn),
            (std::vector<std::string>{"a", "b", "d (1 more since the last such line)", "e"}));
  // Their count goes with the next line.
  EXPECT_EQ(lines.occur(), 2u);
}

// The log may go before its timer: the timer is cancelled, and a call that
// comes all the same (cancelled too late) touches nothing.
TEST(RateLimitedLog, ADestroyedLogWithAPendingTimerIsSafe) {
  quorvex::test::LogCapture capture(kFlushLogger);
  const auto log = ruvo::get_logger(kFlushLogger);
  ManualScheduler timers;
  double now = 100;
  auto lines = std::make_unique<ruvo::RateLimitedLog>(10, [&now] { return now; }, timers.scheduler());
  lines->log(log, spdlog::level::warn, "refused {}", 0);
  now = 101;
  lines->log(log, spdlog::level::warn, "refused {}", 1);
  ASSERT_EQ(timers.calls.size(), 1u);
  lines.reset();
  EXPECT_TRUE(timers.calls[0]->cancelled);
  now = 200;
  timers.calls[0]->due();
  EXPECT_EQ(capture.at(spdlog::level::warn), std::vector<std::string>{"refused 0"});
}

// At the owner's shutdown what is held back is written at once and the timer
// cancelled; no timer is armed afterwards (it would keep the owner's loop
// busy), and the next line tells of what was held back meanwhile.
TEST(RateLimitedLog, StopWritesWhatIsHeldBackAndArmsNoMoreTimers) {
  quorvex::test::LogCapture capture(kFlushLogger);
  const auto log = ruvo::get_logger(kFlushLogger);
  ManualScheduler timers;
  double now = 100;
  ruvo::RateLimitedLog lines(10, [&now] { return now; }, timers.scheduler());
  lines.stop();  // nothing held back: nothing written
  EXPECT_TRUE(capture.at(spdlog::level::warn).empty());

  ruvo::RateLimitedLog paced(10, [&now] { return now; }, timers.scheduler());
  paced.log(log, spdlog::level::warn, "closing {}", 0);
  now = 101;
  paced.log(log, spdlog::level::warn, "closing {}", 1);
  paced.log(log, spdlog::level::warn, "closing {}", 2);
  ASSERT_EQ(timers.calls.size(), 1u);
  paced.stop();
  EXPECT_TRUE(timers.calls[0]->cancelled);
  EXPECT_FALSE(paced.timer_pending());
  EXPECT_EQ(capture.at(spdlog::level::warn),
            (std::vector<std::string>{"closing 0", "closing 2 (1 more since the last such line)"}));

  now = 102;
  paced.log(log, spdlog::level::warn, "closing {}", 3);
  EXPECT_EQ(timers.calls.size(), 1u);
  EXPECT_FALSE(paced.timer_pending());
  now = 120;
  paced.log(log, spdlog::level::warn, "closing {}", 4);
  EXPECT_EQ(capture.at(spdlog::level::warn).back(), "closing 4 (1 more since the last such line)");
}

}  // namespace
