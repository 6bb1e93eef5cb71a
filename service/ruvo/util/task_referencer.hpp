#pragma once
// The task registry: every background task of the service is started through
// create_referenced_task, which keeps the task owned and referenced until it is
// done (finished, failed or cancelled) and then drops it. The registry never
// looks at a task's result or error; they stay with the task for whoever
// waits on it. It does not cancel its tasks at shutdown.
//
// Tasks are Asio C++20 coroutines. A task starts on a later turn of its
// executor, never inside create_referenced_task. Its handle (`Task<T>`) can be
// waited on by any number of coroutines and cancelled.
//
// Threads: the registry, the handles and cancel() are used only on the thread
// that runs the tasks' event loop; nothing here takes a lock.
//
// Shutdown: when the io_context is destroyed with tasks still pending, their
// coroutine frames are destroyed; such a task leaves the registry silently and
// its waiters are dropped with it.

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/logger.hpp"
#include "base/source_location.hpp"

namespace ruvo::util {

class TaskReferencer;

namespace detail {

// The shared state of one task: its outcome, its waiters and its
// cancellation signal. Owned by the registry (until done), the handles and the
// running coroutine.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase(boost::asio::any_io_executor executor, std::optional<std::string> name,
                quorvex::source_location where);
  virtual ~TaskStateBase();
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;

  std::uint64_t id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  bool done() const noexcept { return done_; }
  bool cancelled() const noexcept;
  std::exception_ptr exception() const noexcept { return error_; }
  // "<Task pending name='Task-3'>", "<Task finished name='x'>", "<Task cancelled name='x'>".
  std::string text() const;

  void cancel(boost::asio::cancellation_type type);
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // Completes `handler` (through `handler_executor`, never inline) once the
  // task is done, or with operation_aborted when the waiter is cancelled first.
  void add_waiter(WaitHandler handler, boost::asio::any_io_executor handler_executor);

  // Outcome, set by the running coroutine.
  void set_error(std::exception_ptr error) noexcept;
  void set_succeeded() noexcept { outcome_set_ = true; }
  bool outcome_set() const noexcept { return outcome_set_; }

  // Called when the coroutine has ended: marks the task done, wakes the
  // waiters and removes the task from its registry.
  void complete();
  // Called when the coroutine frame is destroyed without having ended.
  void abandon() noexcept;

  // Task timing of the task's top frame (no-ops unless the hook is on).
  void timing_start();
  void timing_finish() noexcept;

  void set_owner(TaskReferencer* owner) noexcept { owner_ = owner; }

 private:
  struct Waiter {
    std::uint64_t id;
    WaitHandler handler;
    boost::asio::any_io_executor executor;
  };
  void cancel_waiter(std::uint64_t waiter_id);
  static void finish_waiter(Waiter waiter, boost::system::error_code ec);

  std::uint64_t id_;
  std::string name_;
  std::string where_file_;
  std::uint32_t where_line_;
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  bool cancel_requested_ = false;
  bool outcome_set_ = false;
  bool done_ = false;
  bool timing_started_ = false;
  std::uint64_t timing_frame_id_ = 0;
  std::exception_ptr error_;
  std::list<Waiter> waiters_;
  std::uint64_t next_waiter_id_ = 1;
  TaskReferencer* owner_ = nullptr;

 public:
  bool cancel_requested() const noexcept { return cancel_requested_; }
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  std::optional<T> value;
};

template <>
class TaskState<void> final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
};

// The executor a task runs on: `executor`, wrapped when task timing is on so
// that each resumption of the task is attributed to it.
boost::asio::any_io_executor task_executor(const std::shared_ptr<TaskStateBase>& state,
                                           const boost::asio::any_io_executor& executor);

// Marks the end of the top coroutine for timing, or abandons the task when its
// frame goes away unfinished.
class TaskRunGuard {
 public:
  explicit TaskRunGuard(TaskStateBase& state) : state_(state) {}
  ~TaskRunGuard() {
    if (state_.outcome_set())
      state_.timing_finish();
    else
      state_.abandon();
  }
  TaskRunGuard(const TaskRunGuard&) = delete;
  TaskRunGuard& operator=(const TaskRunGuard&) = delete;

 private:
  TaskStateBase& state_;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> body) {
  TaskRunGuard guard(*state);
  try {
    // A task begins on a later turn of its executor, as a new task should.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    state->timing_start();
    if (state->cancel_requested())
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      state->value.emplace(co_await std::move(body));
    }
    state->set_succeeded();
  } catch (...) {
    // The outcome, cancellation included, belongs to the task's waiters.
    state->set_error(std::current_exception());
  }
}

template <class Token>
auto async_wait_task(std::shared_ptr<TaskStateBase> state, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [state](auto handler) {
        boost::asio::any_io_executor handler_executor =
            boost::asio::get_associated_executor(handler, state->executor());
        state->add_waiter(TaskStateBase::WaitHandler(std::move(handler)),
                          std::move(handler_executor));
      },
      token);
}

}  // namespace detail

// A handle of a registered task. Copies share the task. An empty handle
// (default-constructed) refers to no task.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  explicit operator bool() const noexcept { return state_ != nullptr; }
  std::uint64_t id() const noexcept { return state_->id(); }
  const std::string& name() const noexcept { return state_->name(); }
  bool done() const noexcept { return state_->done(); }
  // True when the task ended by cancellation.
  bool cancelled() const noexcept { return state_->cancelled(); }
  // The error the task ended with (cancellation included), or null.
  std::exception_ptr exception() const noexcept { return state_->exception(); }
  std::string text() const { return state_->text(); }
  // The shared state (for the registry and tests).
  const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return state_; }

  // Requests cancellation: the task's pending (or next) wait ends with
  // operation_aborted. A task that has not started yet never runs its body.
  // No effect on a done task.
  void cancel() { state_->cancel(boost::asio::cancellation_type::terminal); }

  // Waits until the task is done and gives its result, or rethrows its error
  // (operation_aborted when it was cancelled). When the waiting coroutine is
  // cancelled first, the task is cancelled too and the wait ends with
  // operation_aborted. T must be copyable (every waiter gets the result).
  boost::asio::awaitable<T> wait() const {
    auto state = state_;
    auto [ec] = co_await detail::async_wait_task(
        state, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!state->done()) {
      state->cancel(boost::asio::cancellation_type::terminal);
      throw boost::system::system_error(ec ? ec : boost::asio::error::operation_aborted);
    }
    if (auto error = state->exception()) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return *state->value;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// An entry of the registry: the task and its creator's flag (true when the
// creator keeps no reference of its own; the registry keeps every task alike).
struct TaskInfo {
  std::shared_ptr<detail::TaskStateBase> task;
  bool known_unreferenced = false;
  // The task's name.
  const std::string& text() const { return task->name(); }
};

// A registry of tasks. The process has one (global_task_referencer()); a
// registry made elsewhere (tests) must outlive its tasks.
class TaskReferencer {
 public:
  TaskReferencer();
  TaskReferencer(const TaskReferencer&) = delete;
  TaskReferencer& operator=(const TaskReferencer&) = delete;

  // Starts `coroutine` as a task on `executor` named `name` ("Task-<n>" when
  // none) and keeps it until it is done.
  template <class T>
  Task<T> create_task(const boost::asio::any_io_executor& executor,
                      boost::asio::awaitable<T> coroutine,
                      std::optional<std::string> name = std::nullopt,
                      bool known_unreferenced = false,
                      quorvex::source_location where = quorvex::source_location::current()) {
    auto state = std::make_shared<detail::TaskState<T>>(executor, std::move(name), where);
    add(state, known_unreferenced);
    auto run_executor = detail::task_executor(state, executor);
    boost::asio::co_spawn(
        run_executor, detail::run_task<T>(state, std::move(coroutine)),
        boost::asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr error) {
          if (error) state->set_error(error);  // only if the wrapper itself failed
          state->complete();
        }));
    return Task<T>(std::move(state));
  }

  // The done callback: removes the task's entry; logs the WARNING
  // "Task not found in task referencer: <task text>" when it has none.
  void task_done(const detail::TaskStateBase& task);
  template <class T>
  void task_done(const Task<T>& task) {
    task_done(*task.state());
  }

  // Removes an entry without a word (a task whose frame was destroyed).
  void forget(std::uint64_t task_id) noexcept;

  std::size_t size() const noexcept { return tasks_.size(); }
  bool contains(std::uint64_t task_id) const { return tasks_.count(task_id) != 0; }
  const std::unordered_map<std::uint64_t, TaskInfo>& tasks() const noexcept { return tasks_; }

 private:
  void add(std::shared_ptr<detail::TaskStateBase> state, bool known_unreferenced);

  std::unordered_map<std::uint64_t, TaskInfo> tasks_;
  Logger log_;
};

// The process-wide registry; it lives as long as the process.
TaskReferencer& global_task_referencer();

// Starts a task on the process-wide registry. Call it on the event loop's
// thread; `executor` is the loop's (inside a coroutine:
// `co_await boost::asio::this_coro::executor`).
template <class T>
Task<T> create_referenced_task(const boost::asio::any_io_executor& executor,
                               boost::asio::awaitable<T> coroutine,
                               std::optional<std::string> name = std::nullopt,
                               bool known_unreferenced = false,
                               quorvex::source_location where = quorvex::source_location::current()) {
  return global_task_referencer().create_task(executor, std::move(coroutine), std::move(name),
                                              known_unreferenced, where);
}

}  // namespace ruvo::util
