#pragma once
// The guard around a block of background work: when the block fails with an
// error of the chosen kinds, one record is logged and the error either goes on
// unchanged or (with `consume`) ends at the guard, so a loop or a connection
// handler can survive a failed step.
//
// The record's text is `message` + ": " + the short name of the error's kind
// (the class name without its namespaces) + ": " + the error's text; with
// `show_traceback` a line break and a trace follow. C++ keeps no call stack in
// its exceptions, so the trace lists what is known: the chain of nested
// errors (std::throw_with_nested) and, last, the error's kind and text.
//
// Cancellation (see is_cancellation in ruvo/util/errors.hpp) and errors that
// do not derive from std::exception (ruvo::SystemExit) always pass the guard
// untouched and unlogged, whatever kinds are chosen.
//
// The guard keeps no state; any thread may use it. For coroutines see
// log_exceptions_async.hpp.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "base/logger.hpp"

namespace ruvo::util {

struct LogExceptionsOptions {
  bool consume = false;
  std::string message = "Caught exception";
  spdlog::level::level_enum level = spdlog::level::err;
  bool show_traceback = true;
};

// The class name of the error's dynamic type without namespaces, e.g.
// "ProtocolError", "runtime_error".
std::string short_kind_name(const std::exception& error);

// The guard's record text for `error` (see above). The trace ends with a line
// break.
std::string exception_record_text(const std::string& message, const std::exception& error,
                                  bool show_traceback);

// Logs the record for `error` through `log` at `options.level`.
void log_guarded_error(const Logger& log, const std::exception& error,
                       const LogExceptionsOptions& options);

namespace detail {
template <class Kind, class... Rest>
const std::exception* match_error_kind(const std::exception_ptr& error) {
  static_assert(std::is_base_of_v<std::exception, Kind>,
                "log_exceptions handles kinds derived from std::exception");
  try {
    std::rethrow_exception(error);
  } catch (const Kind& matched) {
    return &matched;
  } catch (...) {
  }
  if constexpr (sizeof...(Rest) > 0)
    return match_error_kind<Rest...>(error);
  else
    return nullptr;
}
bool is_cancellation_error(const std::exception_ptr& error) noexcept;
}  // namespace detail

// Handles an error that left a guarded block: rethrows it unless it is of one
// of `Kinds` (default: std::exception) and `options.consume` is true; logs it
// first when it is of one of `Kinds`.
template <class... Kinds>
void handle_guarded_error(const Logger& log, const std::exception_ptr& error,
                          const LogExceptionsOptions& options) {
  if (detail::is_cancellation_error(error)) std::rethrow_exception(error);
  const std::exception* matched = nullptr;
  if constexpr (sizeof...(Kinds) == 0)
    matched = detail::match_error_kind<std::exception>(error);
  else
    matched = detail::match_error_kind<Kinds...>(error);
  if (matched == nullptr) std::rethrow_exception(error);
  log_guarded_error(log, *matched, options);
  if (!options.consume) std::rethrow_exception(error);
}

// Runs `block()` inside the guard. Usage:
//   log_exceptions(log, [&] { step(); }, {.consume = true});
//   log_exceptions<ValueError, KeyError>(log, [&] { step(); });
template <class... Kinds, class Block>
void log_exceptions(const Logger& log, Block&& block, const LogExceptionsOptions& options = {}) {
  try {
    std::forward<Block>(block)();
  } catch (...) {
    handle_guarded_error<Kinds...>(log, std::current_exception(), options);
  }
}

}  // namespace ruvo::util
