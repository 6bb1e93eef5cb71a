#include "base/rate_limited_log.hpp"

#include <algorithm>
#include <chrono>

namespace ruvo {

// The count, the last held-back occurrence and the timer. The timer is either
// none or pending (timer_pending, with the scheduler's cancel): one at most.
struct RateLimitedLog::State : std::enable_shared_from_this<State> {
  struct Held {
    Logger logger;
    spdlog::level::level_enum level;
    std::string text;
  };

  double interval_seconds;
  Clock clock;
  Scheduler scheduler;
  std::optional<double> last_line;
  std::uint64_t held_back = 0;
  // The last held-back occurrence, when it came with a text (log, not occur).
  std::optional<Held> last_held;
  bool timer_pending = false;
  Cancel cancel_timer;
  bool stopped = false;

  double until_due() const { return std::max(0.0, *last_line + interval_seconds - clock()); }

  void arm(double delay_seconds) {
    if (timer_pending || stopped || !scheduler) return;
    timer_pending = true;
    cancel_timer = scheduler(delay_seconds, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->timer_due();
    });
  }

  void cancel() {
    if (!timer_pending) return;
    timer_pending = false;
    if (auto cancel_now = std::exchange(cancel_timer, Cancel{})) cancel_now();
  }

  void timer_due() {
    timer_pending = false;
    cancel_timer = {};
    // A due occurrence told of them first, or the last one had no text.
    if (held_back == 0 || !last_held) return;
    // Early by the log's clock (another clock drives the timer): wait on.
    if (const double remaining = until_due(); remaining > 0) {
      arm(remaining);
      return;
    }
    write_held();
  }

  // The last held-back occurrence stands for the others: a line of its own
  // that tells of them.
  void write_held() {
    Held held = std::move(*last_held);
    last_held.reset();
    const std::uint64_t others = std::exchange(held_back, 0) - 1;
    last_line = clock();
    write(held.logger, held.level, std::move(held.text), others);
  }
};

double RateLimitedLog::steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

RateLimitedLog::RateLimitedLog(double interval_seconds, Clock clock, Scheduler scheduler)
    : state_(std::make_shared<State>()) {
  state_->interval_seconds = interval_seconds;
  state_->clock = clock ? std::move(clock) : Clock(steady_seconds);
  state_->scheduler = std::move(scheduler);
}

RateLimitedLog::~RateLimitedLog() { state_->cancel(); }

std::optional<std::uint64_t> RateLimitedLog::count() {
  State& state = *state_;
  const double now = state.clock();
  if (state.last_line && now - *state.last_line < state.interval_seconds) {
    ++state.held_back;
    return std::nullopt;
  }
  state.last_line = now;
  state.last_held.reset();
  return std::exchange(state.held_back, 0);
}

std::optional<std::uint64_t> RateLimitedLog::occur() {
  auto held_back = count();
  if (!held_back) state_->last_held.reset();
  return held_back;
}

bool RateLimitedLog::keeps_held_back_text() const noexcept { return state_->scheduler && !state_->stopped; }

void RateLimitedLog::hold(const Logger& logger, spdlog::level::level_enum level, std::string text) {
  State& state = *state_;
  state.last_held = State::Held{logger, level, std::move(text)};
  state.arm(state.until_due());
}

void RateLimitedLog::stop() {
  State& state = *state_;
  state.stopped = true;
  state.cancel();
  if (state.held_back > 0 && state.last_held) state.write_held();
}

bool RateLimitedLog::timer_pending() const noexcept { return state_->timer_pending; }

void RateLimitedLog::write(const Logger& logger, spdlog::level::level_enum level, std::string text,
                           std::uint64_t held_back) {
  if (held_back > 0) text += " (" + std::to_string(held_back) + " more since the last such line)";
  logger->log(level, "{}", text);
}

}  // namespace ruvo
