/*
 * Turns a delay and a callback into a one-shot steady timer and hands back a function that cancels
 * it.
 */
#include "ruvo/server/paced_log_timer.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace ruvo::server {

namespace asio = boost::asio;

RateLimitedLog::Scheduler steady_timer_scheduler(asio::any_io_executor executor) {
  return [executor](double delay_seconds, std::function<void()> due) -> RateLimitedLog::Cancel {
    auto timer = std::make_shared<asio::steady_timer>(executor);
    timer->expires_after(
        std::chrono::ceil<asio::steady_timer::duration>(std::chrono::duration<double>(delay_seconds)));
    // The wait owns the timer; cancelled, it ends at once.
    timer->async_wait([timer, due = std::move(due)](const boost::system::error_code& error) {
      // A cancelled wait still completes, with an error, and must not run the callback.
      if (!error) due();
    });
    // Held weakly, so a cancel function kept after the wait has ended does nothing.
    return [weak = std::weak_ptr<asio::steady_timer>(timer)] {
      if (auto pending = weak.lock()) pending->cancel();
    };
  };
}

}  // namespace ruvo::server
