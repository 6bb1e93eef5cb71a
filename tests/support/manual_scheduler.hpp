#pragma once
// For tests: stands in for the timer of a RateLimitedLog. It records each
// call the log arranges, and the test runs them when it chooses. One thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/rate_limited_log.hpp"

namespace quorvex::test {

class ManualScheduler {
 public:
  struct Call {
    double delay_seconds;
    std::function<void()> due;
    bool cancelled = false;
    bool ran = false;
  };

  // Records into this value, which must outlive the logs that use it.
  ruvo::RateLimitedLog::Scheduler scheduler() {
    return [this](double delay_seconds, std::function<void()> due) -> ruvo::RateLimitedLog::Cancel {
      auto call = std::make_shared<Call>(Call{delay_seconds, std::move(due)});
      calls.push_back(call);
      return [call] { call->cancelled = true; };
    };
  }

  // Runs every call that is neither cancelled nor run yet (a call arranged
  // meanwhile waits for the next turn); how many ran.
  int run_pending() {
    std::vector<std::shared_ptr<Call>> pending;
    for (const auto& call : calls)
      if (!call->cancelled && !call->ran) pending.push_back(call);
    for (const auto& call : pending) {
      call->ran = true;
      call->due();
    }
    return static_cast<int>(pending.size());
  }

  std::size_t pending_count() const {
    std::size_t n = 0;
    for (const auto& call : calls) n += !call->cancelled && !call->ran;
    return n;
  }

  std::vector<std::shared_ptr<Call>> calls;
};

}  // namespace quorvex::test
