#include "ruvo/server/signal_handlers.hpp"

#include <atomic>
#include <csignal>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logger.hpp"
#include "ruvo/server/console_events.hpp"
#include "ruvo/server/async_queue.hpp"

namespace ruvo::server {

namespace asio = boost::asio;

std::string_view signal_name(Signal signal) {
  switch (signal) {
    case Signal::sigint: return "SIGINT";
    case Signal::sigterm: return "SIGTERM";
    case Signal::sigbreak: return "SIGBREAK";
  }
  return {};
}

std::optional<int> signal_number(Signal signal) {
  switch (signal) {
    case Signal::sigint: return SIGINT;
    case Signal::sigterm: return SIGTERM;
    case Signal::sigbreak:
#ifdef SIGBREAK
      return SIGBREAK;
#else
      return std::nullopt;
#endif
  }
  return std::nullopt;
}

std::optional<Signal> signal_from_number(int number) {
  for (Signal signal : {Signal::sigbreak, Signal::sigint, Signal::sigterm}) {
    if (signal_number(signal) == number) return signal;
  }
  return std::nullopt;
}

std::vector<Signal> hooked_signals() {
  std::vector<Signal> signals;
  for (Signal signal : {Signal::sigbreak, Signal::sigint, Signal::sigterm}) {
    if (signal_number(signal)) signals.push_back(signal);
  }
  return signals;
}

namespace {

// One installed handler: a signal_set on the handler's loop whose wait is
// re-armed after each delivery. The pending wait owns the installation, so it
// lives until it is replaced (its wait is cancelled) or the loop's io_context
// goes away; then Asio gives the signals their default disposition back.
class Installation : public std::enable_shared_from_this<Installation> {
 public:
  Installation(asio::any_io_executor loop, Handler handler)
      : loop_(std::move(loop)), set_(loop_), handler_(std::move(handler)) {
    for (Signal signal : hooked_signals()) set_.add(*signal_number(signal));
  }

  void arm() {
    set_.async_wait([self = shared_from_this()](const boost::system::error_code& error, int number) {
      if (error || self->replaced_.load()) return;
      if (auto signal = signal_from_number(number)) self->handler_(*signal, self->loop_);
      self->arm();
    });
  }

  // Called by the installation that replaces this one: no delivery reaches
  // this handler from now on, and its wait ends on its own loop.
  void replace() {
    replaced_.store(true);
    asio::post(loop_, [self = shared_from_this()] { self->set_.cancel(); });
  }

 private:
  asio::any_io_executor loop_;
  asio::signal_set set_;
  Handler handler_;
  std::atomic<bool> replaced_{false};
};

// One run of an asynchronous handler. The task's frame owns a copy of the
// handler, so a coroutine lambda's captures live as long as its run.
asio::awaitable<void> run_handler(AsyncHandler handler, Signal signal, asio::any_io_executor loop) {
  co_await handler(signal, loop);
}

// What the watchers of one wait_for_all share: it ends at the first failure
// in time, or when every task has succeeded.
struct GroupWait {
  explicit GroupWait(const asio::any_io_executor& executor) : finished(executor) {}
  std::size_t pending = 0;
  std::exception_ptr first_failure;
  AsyncEvent finished;
};

// Waits for `tasks` together, without cancelling any: ends with the failure
// of the task that failed first (tasks done before the wait count in list
// order), else when all have succeeded. Waiting in list order instead would
// report a later failure, or hang on a slow task after another had failed.
asio::awaitable<void> wait_for_all(const std::vector<util::Task<void>>& tasks) {
  if (tasks.empty()) co_return;
  auto group = std::make_shared<GroupWait>(co_await asio::this_coro::executor);
  group->pending = tasks.size();
  for (const auto& task : tasks) {
    // A plain completion handler, not a waiting coroutine: nothing here can
    // cancel the task, and the handler completes on a later turn of the loop.
    util::detail::async_wait_task(task.state(), [group, state = task.state()](boost::system::error_code) {
      if (group->finished.is_set()) return;
      if (auto failure = state->exception()) {
        group->first_failure = failure;
        group->finished.set();
        return;
      }
      if (--group->pending == 0) group->finished.set();
    });
  }
  co_await group->finished.wait();
  if (group->first_failure) std::rethrow_exception(group->first_failure);
}

std::mutex installation_mutex;
std::weak_ptr<Installation> current_installation;

void install(const asio::any_io_executor& loop, Handler handler) {
  detail::forward_console_close_events();
  auto installation = std::make_shared<Installation>(loop, std::move(handler));
  installation->arm();
  std::shared_ptr<Installation> previous;
  {
    std::lock_guard<std::mutex> lock(installation_mutex);
    previous = current_installation.lock();
    current_installation = installation;
  }
  if (previous) previous->replace();
}

}  // namespace

SignalHandlers::SignalHandlers(asio::any_io_executor loop, std::vector<util::Task<void>> tasks)
    : loop_(std::move(loop)), tasks_(std::move(tasks)) {}

asio::awaitable<void> SignalHandlers::manage(std::function<asio::awaitable<void>(SignalHandlers&)> body) {
  auto handlers = std::make_shared<SignalHandlers>(co_await asio::this_coro::executor);
  std::exception_ptr body_error;
  try {
    co_await body(*handlers);
  } catch (...) {
    body_error = std::current_exception();
  }
  // The tasks listed now, done ones included; a failed one replaces the
  // body's outcome.
  const std::vector<util::Task<void>> waiting = handlers->tasks_;
  co_await wait_for_all(waiting);
  if (body_error) std::rethrow_exception(body_error);
}

void SignalHandlers::remove_done_handlers() {
  std::vector<util::Task<void>> pending;
  for (auto& task : tasks_) {
    if (!task.done()) pending.push_back(std::move(task));
  }
  tasks_ = std::move(pending);
}

void SignalHandlers::loop_safe_sync_signal_handler_for_async(Signal signal, const asio::any_io_executor& loop,
                                                             const AsyncHandler& handler) {
  remove_done_handlers();
  auto task = util::create_referenced_task(loop, run_handler(handler, signal, loop));
  tasks_.push_back(std::move(task));
}

void SignalHandlers::threadsafe_sync_signal_handler_for_async(Signal signal, const asio::any_io_executor& loop,
                                                              AsyncHandler handler) {
  asio::post(loop, [self = shared_from_this(), signal, loop, handler = std::move(handler)] {
    // A failure to start the handler's task is the posted callback's own:
    // reported, and the loop goes on.
    try {
      self->loop_safe_sync_signal_handler_for_async(signal, loop, handler);
    } catch (const std::exception& error) {
      get_logger("ruvo.server.signal_handlers")
          ->error("Exception in a posted signal callback: {}", error.what());
    }
  });
}

void SignalHandlers::setup_sync_signal_handler(Handler handler) { install(loop_, std::move(handler)); }

void SignalHandlers::setup_async_signal_handler(AsyncHandler handler) {
  setup_sync_signal_handler(
      [self = shared_from_this(), handler = std::move(handler)](Signal signal, const asio::any_io_executor& loop) {
        self->threadsafe_sync_signal_handler_for_async(signal, loop, handler);
      });
}

}  // namespace ruvo::server
