#pragma once
// For tests of coroutine code: a pause on the running coroutine's executor, a
// wait for a condition, drivers that run a test body to its end (on the test's io_context under a
// time limit, or alone on a loop of its own), and the text of a ring-buffer
// log sink.

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvex::test {

inline boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Polls `condition` every `poll` until it holds; false when `limit` passes
// first.
template <class Predicate>
boost::asio::awaitable<bool> eventually(Predicate condition, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(poll);
  }
  co_return true;
}

// Runs `body` on `io` in slices of 50 ms until it ends, restarting `io` when
// it ran out of work; a test failure when it has not ended within `limit`.
// Rethrows the body's error.
inline void run_to_end(boost::asio::io_context& io, const std::function<boost::asio::awaitable<void>()>& body,
                       std::chrono::seconds limit) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done) << "the test did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// Runs one awaitable on a loop of its own; gives its result or rethrows its
// failure.
template <class T>
T run_alone(boost::asio::awaitable<T> operation) {
  boost::asio::io_context loop;
  auto future = boost::asio::co_spawn(loop, std::move(operation), boost::asio::use_future);
  loop.run();
  return future.get();
}

// The formatted records the sink holds, oldest first, each followed by
// `separator`.
inline std::string sink_text(spdlog::sinks::ringbuffer_sink_mt& sink, std::string_view separator = "") {
  std::string out;
  for (const auto& line : sink.last_formatted()) {
    out += line;
    out += separator;
  }
  return out;
}


}  // namespace quorvex::test
