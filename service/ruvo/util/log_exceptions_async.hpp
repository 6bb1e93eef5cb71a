#pragma once
// The guard of log_exceptions.hpp around an asynchronous block (an Asio
// coroutine). Same record, same rules: cancellation passes untouched.
//
//   const LogExceptionsOptions consume{.consume = true};
//   co_await log_exceptions_async(log, close_callback(), consume);
//
// Give the options as a named variable: g++ 12 destroys a braced temporary
// inside a co_await expression twice.

#include <exception>

#include <boost/asio/awaitable.hpp>

#include "ruvo/util/log_exceptions.hpp"

namespace ruvo::util {

template <class... Kinds>
boost::asio::awaitable<void> log_exceptions_async(Logger log, boost::asio::awaitable<void> block,
                                                  LogExceptionsOptions options = {}) {
  std::exception_ptr error;
  try {
    co_await std::move(block);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) handle_guarded_error<Kinds...>(log, error, options);
}

}  // namespace ruvo::util
