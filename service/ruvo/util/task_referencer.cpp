/*
 * Tracks tasks from creation to their end and wakes whoever waits for them. TaskReferencer::add
 * stores a shared pointer that keeps the state alive; complete() then marks the task done, posts
 * its waiters and has the owner drop that pointer, while abandon() ends a task without resuming
 * anyone. If a timing hook is installed, task_executor wraps the executor so that handlers run
 * under their task's identity. There is no locking, so these calls belong on the loop thread.
 */
#include "ruvo/util/task_referencer.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "ruvo/util/errors.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::util {

namespace detail {

namespace {

std::uint64_t next_task_id() {
  static std::uint64_t next = 1;  // loop thread only
  return next++;
}

// The task an executor attributes its handlers to. Kept apart from the task's
// state: the state's cancellation slot holds a copy of the executor.
struct TaskIdentity {
  std::uint64_t id;
  std::string name;
};

// An executor that attributes every handler it runs to one task, so that task
// timing knows which task a coroutine frame belongs to. Everything else is
// the wrapped executor's.
class TimedTaskExecutor {
 public:
  TimedTaskExecutor(boost::asio::any_io_executor inner, std::shared_ptr<const TaskIdentity> task)
      : inner_(std::move(inner)), task_(std::move(task)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_,
                              boost::asio::execution::context_as<boost::asio::execution_context&>);
  }
  static constexpr boost::asio::execution::blocking_t::never_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }

  TimedTaskExecutor require(boost::asio::execution::blocking_t::never_t property) const {
    return {boost::asio::require(inner_, property), task_};
  }
  // The result is wrapped again with the same task; returning the inner executor bare would lose
  // the attribution.
  template <class Property>
  TimedTaskExecutor prefer(const Property& property) const {
    return {boost::asio::prefer(inner_, property), task_};
  }

  template <class Function>
  void execute(Function function) const {
    // Capturing the shared identity keeps the name alive while the handler runs, since the scope
    // is given a pointer to it. The scope must be opened before the function is called.
    inner_.execute([task = task_, function = std::move(function)]() mutable {
      task_timing::CurrentTaskScope scope(task->id, &task->name);
      function();
    });
  }

  // Identities are compared by pointer, so two tasks on one loop have unequal executors and cannot
  // stand in for each other.
  bool operator==(const TimedTaskExecutor& other) const noexcept {
    return inner_ == other.inner_ && task_ == other.task_;
  }
  bool operator!=(const TimedTaskExecutor& other) const noexcept { return !(*this == other); }

 private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<const TaskIdentity> task_;
};

}  // namespace

// A task without a name is called after its id, for example Task-7, so id_ must be initialised
// before name_.
TaskStateBase::TaskStateBase(boost::asio::any_io_executor executor,
                             std::optional<std::string> name, quorvex::source_location where)
    : id_(next_task_id()),
      name_(name ? std::move(*name) : "Task-" + std::to_string(id_)),
      where_file_(where.file_name()),
      where_line_(where.line()),
      executor_(std::move(executor)) {}

TaskStateBase::~TaskStateBase() = default;

// A cancel request alone does not count: the task must have ended, and with a cancellation as its
// error.
bool TaskStateBase::cancelled() const noexcept { return done_ && is_cancellation(error_); }

std::string TaskStateBase::text() const {
  const char* state = !done_ ? "pending" : cancelled() ? "cancelled" : "finished";
  return std::string("<Task ") + state + " name=" + quoted_form(name_) + ">";
}

void TaskStateBase::cancel(boost::asio::cancellation_type type) {
  if (done_) return;
  // Set before the signal because emit calls the connected handler synchronously, and that code
  // may look at the flag.
  cancel_requested_ = true;
  signal_.emit(type);
}

// Only records the outcome; the task stays pending until complete() sets done_ and releases the
// waiters.
void TaskStateBase::set_error(std::exception_ptr error) noexcept {
  error_ = std::move(error);
  outcome_set_ = true;
}

void TaskStateBase::add_waiter(WaitHandler handler,
                               boost::asio::any_io_executor handler_executor) {
  Waiter waiter{next_waiter_id_++, std::move(handler), std::move(handler_executor)};
  if (done_) {
    finish_waiter(std::move(waiter), {});
    return;
  }
  auto slot = waiter.handler.get_cancellation_slot();
  if (slot.is_connected()) {
    // Captures a weak pointer so that a connected slot does not keep the state alive, and an id
    // because positions in waiters_ shift when others are erased. It must be assigned before the
    // waiter is moved into the list.
    slot.assign([weak = weak_from_this(), waiter_id = waiter.id](boost::asio::cancellation_type) {
      if (auto state = weak.lock()) state->cancel_waiter(waiter_id);
    });
  }
  waiters_.push_back(std::move(waiter));
}

// An id that is no longer listed is ignored, which covers a cancellation arriving after complete()
// has taken the waiters.
void TaskStateBase::cancel_waiter(std::uint64_t waiter_id) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id != waiter_id) continue;
    Waiter waiter = std::move(*it);
    waiters_.erase(it);
    finish_waiter(std::move(waiter), boost::asio::error::operation_aborted);
    return;
  }
}

void TaskStateBase::finish_waiter(Waiter waiter, boost::system::error_code ec) {
  // Posting means a waiter never resumes inside complete() or cancel_waiter(), where it could
  // change this state halfway through.
  boost::asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable {
    // The wait is over, so its cancellation hook goes before the handler runs and possibly uses
    // the slot for another operation.
    handler.get_cancellation_slot().clear();
    std::move(handler)(ec);
  });
}

void TaskStateBase::complete() {
  // task_done erases the owner's shared pointer, which may be the last one; this copy keeps the
  // object valid until the call returns.
  const auto keep_alive = shared_from_this();
  done_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) finish_waiter(std::move(waiter), {});
  if (owner_ != nullptr) owner_->task_done(*this);
}

void TaskStateBase::abandon() noexcept {
  if (done_) return;
  const auto keep_alive = shared_from_this();
  done_ = true;
  // An error already stored is kept; otherwise the task reads as cancelled.
  if (!error_) error_ = std::make_exception_ptr(Cancelled{});
  // The waiters' coroutines go away with the loop that would have resumed them.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  // Uses forget instead of task_done, so an unknown id raises no warning.
  if (owner_ != nullptr) owner_->forget(id_);
}

void TaskStateBase::timing_start() {
  if (!task_timing::hook_installed()) return;
  task_timing::CurrentTaskScope scope(id_, &name_);
  timing_frame_id_ = task_timing::new_frame_id();
  task_timing::Frame frame{timing_frame_id_, name_, where_file_, where_line_, true, nullptr};
  task_timing::trace_fun(frame, task_timing::TraceEvent::call, false);
  // Set last, so if the hook throws, timing_finish() does not report a return for a call that
  // failed.
  timing_started_ = true;
}

void TaskStateBase::timing_finish() noexcept {
  if (!timing_started_) return;
  // Cleared first so that the return is reported at most once.
  timing_started_ = false;
  if (!task_timing::hook_installed()) return;
  task_timing::CurrentTaskScope scope(id_, &name_);
  task_timing::Frame frame{timing_frame_id_, name_, where_file_, where_line_, true, nullptr};
  try {
    task_timing::trace_fun(frame, task_timing::TraceEvent::return_, false);
  } catch (...) {
    // Runs from a destructor: a frame the profiler lost is just not counted.
  }
}

boost::asio::any_io_executor task_executor(const std::shared_ptr<TaskStateBase>& state,
                                           const boost::asio::any_io_executor& executor) {
  // Decided when the executor is made: a hook installed later does not change an executor already
  // handed out.
  if (!task_timing::hook_installed()) return executor;
  return TimedTaskExecutor(executor,
                           std::make_shared<const TaskIdentity>(TaskIdentity{state->id(), state->name()}));
}

}  // namespace detail

TaskReferencer::TaskReferencer() : log_(ruvo::get_logger("ruvo.util.task_referencer")) {}

void TaskReferencer::add(std::shared_ptr<detail::TaskStateBase> state, bool known_unreferenced) {
  state->set_owner(this);
  // Read before the state is moved into the map entry, which leaves the pointer empty.
  const auto id = state->id();
  tasks_.emplace(id, TaskInfo{std::move(state), known_unreferenced});
}

void TaskReferencer::task_done(const detail::TaskStateBase& task) {
  if (tasks_.erase(task.id()) == 0)
    log_->warn("Task not found in task referencer: {}", task.text());
}

void TaskReferencer::forget(std::uint64_t task_id) noexcept { tasks_.erase(task_id); }

TaskReferencer& global_task_referencer() {
  // Never destroyed: tasks may still end while static objects are torn down.
  static TaskReferencer* instance = new TaskReferencer;
  return *instance;
}

}  // namespace ruvo::util
