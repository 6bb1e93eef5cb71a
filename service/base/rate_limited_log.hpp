#pragma once
// A log line that can come many times a second (a connection refused in a
// flood, a close asked for by every reply of a flooding peer), written at
// most once per interval: the occurrences in between are only counted, and
// the next line written says how many there were. The log keeps showing
// that it happens and how often, and a flood cannot fill it (or rotate the
// lines that matter away).
//
// The clock is injectable (tests). Threads: one thread, like the listener
// and the connections that use it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/common.h>
#include <spdlog/fmt/fmt.h>

#include "base/logger.hpp"

namespace ruvo {

class RateLimitedLog {
 public:
  // Seconds on a monotonic clock, with a fraction.
  using Clock = std::function<double()>;

  // At most one line per this many seconds, unless the user chooses.
  static constexpr double kDefaultIntervalSeconds = 10;

  // The steady clock, in seconds.
  static double steady_seconds();

  explicit RateLimitedLog(double interval_seconds = kDefaultIntervalSeconds, Clock clock = steady_seconds);

  // Counts one occurrence. When a line is due (the first occurrence, or the
  // first after `interval_seconds` have passed since the last line): the
  // number of occurrences held back since that last line, and the count
  // starts again from zero. Otherwise nothing: this one is held back.
  std::optional<std::uint64_t> occur();

  // occur(), and when a line is due, writes the formatted text at `level` on
  // `logger`, followed by " (N more since the last such line)" when N
  // occurrences were held back. The text is formatted only then.
  template <class... Args>
  void log(const Logger& logger, spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
           Args&&... args) {
    const auto held_back = occur();
    if (!held_back) return;
    write(logger, level, fmt::format(format, std::forward<Args>(args)...), *held_back);
  }

 private:
  static void write(const Logger& logger, spdlog::level::level_enum level, std::string text,
                    std::uint64_t held_back);

  double interval_seconds_;
  Clock clock_;
  std::optional<double> last_line_;
  std::uint64_t held_back_ = 0;
};

}  // namespace ruvo
