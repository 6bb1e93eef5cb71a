#include "base/rate_limited_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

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

}  // namespace
