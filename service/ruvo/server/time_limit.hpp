#pragma once
// A wait with a time limit: runs an operation against a timer; when the time
// passes first the operation is cancelled (and waited for until it has
// ended) and the result says so. An error of the operation is thrown as soon
// as it happens. Cancelling the caller cancels the operation too.
//
// Single-threaded like the rest of the connection's primitives.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ruvo/server/async_queue.hpp"

namespace ruvo::server {

namespace detail {
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}
}  // namespace detail

// True when `operation` ended within `limit`, false when the limit passed
// first.
inline boost::asio::awaitable<bool> within_time_limit(boost::asio::awaitable<void> operation,
                                                      std::chrono::steady_clock::duration limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, operation_error, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(operation), boost::asio::deferred),
          boost::asio::co_spawn(executor, detail::sleep_for(limit), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  (void)timer_error;
  co_await detail::throw_if_cancelled();
  if (order[0] == 1) co_return false;
  if (operation_error) std::rethrow_exception(operation_error);
  co_return true;
}

// The operation's result, or nullopt when the limit passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> within_time_limit(boost::asio::awaitable<T> operation,
                                                           std::chrono::steady_clock::duration limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, operation_error, value, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(operation), boost::asio::deferred),
          boost::asio::co_spawn(executor, detail::sleep_for(limit), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  (void)timer_error;
  co_await detail::throw_if_cancelled();
  if (order[0] == 1) co_return std::nullopt;
  if (operation_error) std::rethrow_exception(operation_error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace ruvo::server
