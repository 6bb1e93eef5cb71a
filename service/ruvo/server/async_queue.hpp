#pragma once
// Event-loop primitives of the peer connection: an unbounded first-in
// first-out queue and a settable event, both waited on from Asio C++20
// coroutines. Single-threaded: every call comes from the thread that runs the
// executor given at construction. Waits honour per-operation cancellation
// (the waiting coroutine then resumes with operation_aborted).

#include <chrono>
#include <deque>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ruvo::server {

namespace detail {
// Throws operation_aborted when the calling coroutine has been cancelled.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}
}  // namespace detail

// An unbounded queue; any number of producers, one consumer at a time.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(const boost::asio::any_io_executor& executor)
      : signal_(executor, boost::asio::steady_timer::time_point::max()) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  void push(T item) {
    items_.push_back(std::move(item));
    signal_.cancel();
  }

  // The oldest item, waiting for one when the queue is empty. An item is
  // never lost to a cancelled wait.
  boost::asio::awaitable<T> pop() {
    while (items_.empty()) {
      (void)co_await signal_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await detail::throw_if_cancelled();
    }
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

 private:
  std::deque<T> items_;
  boost::asio::steady_timer signal_;
};

// A wake-up for coroutines that wait for a condition of shared state: each
// waiter tests its condition, waits, and tests again (`while (!ok()) co_await
// signal.wait();`); whoever changes the state calls notify(). No wake-up is
// lost, because testing and waiting happen without a suspension between
// them on the one thread.
class AsyncSignal {
 public:
  explicit AsyncSignal(const boost::asio::any_io_executor& executor)
      : signal_(executor, boost::asio::steady_timer::time_point::max()) {}
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  void notify() { signal_.cancel(); }
  // The timer never expires; notify() cancels every pending wait.
  boost::asio::awaitable<void> wait() {
    (void)co_await signal_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await detail::throw_if_cancelled();
  }

 private:
  boost::asio::steady_timer signal_;
};

// An event that, once set, stays set; any number of waiters.
class AsyncEvent {
 public:
  explicit AsyncEvent(const boost::asio::any_io_executor& executor)
      : signal_(executor, boost::asio::steady_timer::time_point::max()) {}
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void set() {
    set_ = true;
    signal_.cancel();
  }
  bool is_set() const noexcept { return set_; }

  boost::asio::awaitable<void> wait() {
    while (!set_) {
      (void)co_await signal_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await detail::throw_if_cancelled();
    }
  }

  // Waits even when the waiting coroutine is cancelled meanwhile; that
  // cancellation takes effect at the coroutine's next wait.
  boost::asio::awaitable<void> wait_shielded() {
    while (!set_) {
      (void)co_await signal_.async_wait(boost::asio::bind_cancellation_slot(
          boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
  }

 private:
  bool set_ = false;
  boost::asio::steady_timer signal_;
};

}  // namespace ruvo::server
