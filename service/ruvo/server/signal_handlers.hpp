#pragma once
// Termination signals (Ctrl+C, a termination request, Ctrl+Break where the
// platform has it) carried into the service's event loop.
//
// A component installs a handler through a SignalHandlers object: a
// synchronous Handler is called on the event loop for each delivery; an
// AsyncHandler is started as a task per delivery (through the task
// registry), and the object keeps those tasks so that the scope owning it,
// `manage`, can wait for them before it ends.
//
// Installation goes through Asio's signal_set: the platform's signal context
// only wakes the event loop (Asio's self-pipe), and every handler runs on the
// loop's thread. The hooked signals are SIGINT and SIGTERM, plus SIGBREAK on
// Windows. An installation replaces the process's previous one (handlers are
// never chained); leaving `manage` does not remove it, and when no
// installation is left (the loop's io_context is gone) the signals have their
// default disposition again.
//
// Ownership: `manage` owns the object (shared, because an installed
// asynchronous handler keeps it alive for as long as it stays installed).
// Threads: everything here runs on the thread of the executor the object was
// made for, except threadsafe_sync_signal_handler_for_async, which any thread
// may call. Nothing here logs.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ruvo/util/task_referencer.hpp"

namespace ruvo::server {

// The signals that may be hooked, by their platform names.
enum class Signal {
  sigint,    // SIGINT: Ctrl+C
  sigterm,   // SIGTERM: a termination request
  sigbreak,  // SIGBREAK: Ctrl+Break (Windows only)
};

// "SIGINT", "SIGTERM", "SIGBREAK".
std::string_view signal_name(Signal signal);
// The platform's number of a signal; none for SIGBREAK off Windows.
std::optional<int> signal_number(Signal signal);
// The member for a platform number; none for any other number.
std::optional<Signal> signal_from_number(int number);
// The signals that an installation hooks on this platform, in the order
// SIGBREAK, SIGINT, SIGTERM (SIGBREAK only where it exists).
std::vector<Signal> hooked_signals();

// Called on the event loop for each delivery. The interrupted frame that
// some platforms hand to a handler has no equivalent here and is not passed.
using Handler = std::function<void(Signal signal, const boost::asio::any_io_executor& loop)>;
// The same, asynchronous: one task per delivery.
using AsyncHandler =
    std::function<boost::asio::awaitable<void>(Signal signal, const boost::asio::any_io_executor& loop)>;

class SignalHandlers final : public std::enable_shared_from_this<SignalHandlers> {
 public:
  // An object for the loop of `loop`, with its own list of tasks.
  explicit SignalHandlers(boost::asio::any_io_executor loop, std::vector<util::Task<void>> tasks = {});
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

  // The scope: makes a new object for the calling coroutine's executor and
  // runs `body` with it. Then, however the body ended, waits for every task
  // listed at that moment (done ones included, none cancelled, no time
  // limit). A task that failed (cancellation counts as failure) ends the
  // scope with its error, in place of the body's; otherwise the body's error,
  // if any, leaves the scope after the wait.
  static boost::asio::awaitable<void> manage(std::function<boost::asio::awaitable<void>(SignalHandlers&)> body);

  // Keeps only the tasks that are not done yet, in their order.
  void remove_done_handlers();

  // On the loop: prunes the done tasks, starts one run of `handler` as a task
  // and appends it. The task holds its own copy of `handler` (so a coroutine
  // lambda's captures outlive the call); a failure of the handler's call is
  // the task's failure.
  void loop_safe_sync_signal_handler_for_async(Signal signal, const boost::asio::any_io_executor& loop,
                                               const AsyncHandler& handler);

  // From any thread: posts loop_safe_sync_signal_handler_for_async to `loop`
  // and returns at once.
  void threadsafe_sync_signal_handler_for_async(Signal signal, const boost::asio::any_io_executor& loop,
                                                AsyncHandler handler);

  // Installs `handler` for every hooked signal, bound to this object's loop,
  // replacing the process's previous installation.
  void setup_sync_signal_handler(Handler handler);

  // Installs a handler that hands each delivery to
  // threadsafe_sync_signal_handler_for_async with `handler`.
  void setup_async_signal_handler(AsyncHandler handler);

  const std::vector<util::Task<void>>& tasks() const noexcept { return tasks_; }
  const boost::asio::any_io_executor& loop() const noexcept { return loop_; }

 private:
  boost::asio::any_io_executor loop_;
  std::vector<util::Task<void>> tasks_;
};

}  // namespace ruvo::server
