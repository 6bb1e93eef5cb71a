#include "ruvo/server/handler_watchdog.hpp"

#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace ruvo::server {

namespace asio = boost::asio;

struct HandlerWatchdog::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& executor, Clock::duration limit, Expire expire)
      : timer(executor), limit(limit), expire(std::move(expire)) {}

  // Waits for the oldest deadline not yet passed, when the timer is idle. A
  // newer entry's deadline is never earlier, so a waiting timer is already
  // early enough.
  void arm() {
    if (armed || stopped) return;
    auto first = entries.begin();
    while (first != entries.end() && first->expired) ++first;
    if (first == entries.end()) return;
    armed = true;
    timer.expires_at(first->deadline);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      auto self = weak.lock();
      if (!self) return;
      self->armed = false;
      if (error == asio::error::operation_aborted || self->stopped) return;
      self->fire();
    });
  }

  void fire() {
    const auto now = Clock::now();
    std::vector<std::uint64_t> due;
    for (auto& entry : entries) {
      if (entry.deadline > now) break;
      if (entry.expired) continue;
      entry.expired = true;
      due.push_back(entry.id);
    }
    // The callback may end watches: it runs after the walk through them.
    for (const auto id : due) expire(id);
    arm();
  }

  asio::steady_timer timer;
  Clock::duration limit;
  Expire expire;
  std::list<Entry> entries;
  bool armed = false;
  bool stopped = false;
};

HandlerWatchdog::HandlerWatchdog(const asio::any_io_executor& executor, Clock::duration limit, Expire expire)
    : state_(std::make_shared<State>(executor, limit, std::move(expire))) {}

HandlerWatchdog::~HandlerWatchdog() { stop(); }

HandlerWatchdog::Registration HandlerWatchdog::watch(std::uint64_t id) {
  state_->entries.push_back(Entry{Clock::now() + state_->limit, id, false});
  auto entry = std::prev(state_->entries.end());
  state_->arm();
  return Registration(state_, entry);
}

void HandlerWatchdog::stop() {
  state_->stopped = true;
  state_->timer.cancel();
}

std::size_t HandlerWatchdog::watched() const { return state_->entries.size(); }

HandlerWatchdog::Registration::Registration(std::shared_ptr<State> state, std::list<Entry>::iterator entry)
    : state_(std::move(state)), entry_(entry) {}

HandlerWatchdog::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), entry_(other.entry_) {}

HandlerWatchdog::Registration::~Registration() {
  // The timer may stay set for this deadline: it then finds nothing due and
  // waits for the next one. Cancelling it here would cost a timer update
  // for every handler.
  if (state_) state_->entries.erase(entry_);
}

bool HandlerWatchdog::Registration::expired() const { return state_ && entry_->expired; }

}  // namespace ruvo::server
