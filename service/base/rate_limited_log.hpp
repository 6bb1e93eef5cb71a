#pragma once
// A log line that can come many times a second (a connection refused in a
// flood, a close asked for by every reply of a flooding peer), written at
// most once per interval: the occurrences in between are only counted, and
// the next line written says how many there were. The log keeps showing
// that it happens and how often, and a flood cannot fill it (or rotate the
// lines that matter away).
//
// With a scheduler, the last occurrences of a flood are not left untold: once
// the interval since the last line has passed, a timer writes the last
// occurrence held back, with the count of the others. At most one timer is
// pending per log. The log holds no event loop of its own: the owner hands
// in the scheduler (a timer on its loop; tests call the due work by hand).
//
// The clock and the scheduler are injectable (tests). Threads: one thread,
// like the listener and the connections that use it; the scheduler calls
// back on that thread.

#include <cstdint>
#include <functional>
#include <memory>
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
  // Undoes what a Scheduler arranged; nothing once the call has run.
  using Cancel = std::function<void()>;
  // Arranges one call of `due` about `delay_seconds` from now, on the log's
  // thread. The call may come early or late: the log checks its own clock.
  using Scheduler = std::function<Cancel(double delay_seconds, std::function<void()> due)>;

  // At most one line per this many seconds, unless the user chooses.
  static constexpr double kDefaultIntervalSeconds = 10;

  // The steady clock, in seconds.
  static double steady_seconds();

  // Without a scheduler, held-back occurrences are only told by the next
  // line written.
  explicit RateLimitedLog(double interval_seconds = kDefaultIntervalSeconds, Clock clock = steady_seconds,
                          Scheduler scheduler = {});
  // Cancels a pending timer; a count still held back is not written.
  ~RateLimitedLog();
  // The timer's call refers to this log's own state: a copy would share it.
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // Counts one occurrence. When a line is due (the first occurrence, or the
  // first after `interval_seconds` have passed since the last line): the
  // number of occurrences held back since that last line, and the count
  // starts again from zero. Otherwise nothing: this one is held back. An
  // occurrence counted here has no text, so no timer writes it (its count
  // goes with the next line).
  std::optional<std::uint64_t> occur();

  // occur(), and when a line is due, writes the formatted text at `level` on
  // `logger`, followed by " (N more since the last such line)" when N
  // occurrences were held back. A held-back occurrence is formatted only
  // with a scheduler: its timer writes the last one held back, followed by
  // " (N more since the last such line)" for the N others held back with
  // it, unless a due occurrence has told of them first.
  template <class... Args>
  void log(const Logger& logger, spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
           Args&&... args) {
    const auto held_back = count();
    if (held_back) {
      write(logger, level, fmt::format(format, std::forward<Args>(args)...), *held_back);
    } else if (keeps_held_back_text()) {
      hold(logger, level, fmt::format(format, std::forward<Args>(args)...));
    }
  }

  // The owner's shutdown: writes what is held back now (as its timer would)
  // and cancels the timer, and from now on arms none: a pending timer would
  // keep the owner's event loop busy for up to an interval. Later held-back
  // occurrences are told by the next line written.
  void stop();

  // Whether a timer is pending.
  bool timer_pending() const noexcept;

 private:
  struct State;

  std::optional<std::uint64_t> count();
  bool keeps_held_back_text() const noexcept;
  void hold(const Logger& logger, spdlog::level::level_enum level, std::string text);
  static void write(const Logger& logger, spdlog::level::level_enum level, std::string text,
                    std::uint64_t held_back);

  // Shared with the timer's call, which holds it weakly: the log may go
  // before its timer has run.
  std::shared_ptr<State> state_;
};

// The line through `paced` when there is one, else written as it is (a user
// whose line is paced only where a flood can repeat it).
template <class... Args>
void log_paced(RateLimitedLog* paced, const Logger& logger, spdlog::level::level_enum level,
               spdlog::format_string_t<Args...> format, Args&&... args) {
  if (paced)
    paced->log(logger, level, format, std::forward<Args>(args)...);
  else
    logger->log(level, format, std::forward<Args>(args)...);
}

}  // namespace ruvo
