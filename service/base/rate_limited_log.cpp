#include "base/rate_limited_log.hpp"

#include <chrono>

namespace ruvo {

double RateLimitedLog::steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

RateLimitedLog::RateLimitedLog(double interval_seconds, Clock clock)
    : interval_seconds_(interval_seconds), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

std::optional<std::uint64_t> RateLimitedLog::occur() {
  const double now = clock_();
  if (last_line_ && now - *last_line_ < interval_seconds_) {
    ++held_back_;
    return std::nullopt;
  }
  last_line_ = now;
  return std::exchange(held_back_, 0);
}

void RateLimitedLog::write(const Logger& logger, spdlog::level::level_enum level, std::string text,
                           std::uint64_t held_back) {
  if (held_back > 0) text += " (" + std::to_string(held_back) + " more since the last such line)";
  logger->log(level, "{}", text);
}

}  // namespace ruvo
