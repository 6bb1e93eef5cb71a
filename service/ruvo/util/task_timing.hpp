#pragma once
// Optional profiler of the service's asynchronous work. While switched on (on
// the thread that runs the event loop) it records, per task, how long each
// coroutine function takes from the first start of a call to its finish
// (suspensions included), how often it is called and which function awaited
// it. When switched off it writes one call graph per task, in the DOT
// language, into the folder "task-profile-<pid>"; `convert_main` turns such a
// folder into PNG images with Graphviz's "dot".
//
// C++ has no per-call profiling hook, so the events come from our own code:
// the task registry (task_referencer.hpp) reports the start and finish of every
// task's top coroutine (and its resumptions and suspensions), and a coroutine
// that wants a node of its own puts a `TimedCoroutineFrame` at the top of its
// body. Tasks with equal names share one call tree.
//
// Threads: all of this runs on the thread that called
// start_task_instrumentation; the state takes no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/source_location.hpp"

namespace ruvo::util::task_timing {

// The finished calls of one function from one caller.
struct CallInfo {
  double duration = 0.0;  // seconds, summed
  std::int64_t calls = 0;

  CallInfo() = default;
  explicit CallInfo(double first_duration) : duration(first_duration), calls(1) {}
  void add(double more) {
    duration += more;
    calls += 1;
  }
};

// One coroutine function within one task's call tree.
struct FunctionInfo {
  std::string name;
  std::string file;  // the function's key: "<stripped file>:<line>"
  std::int64_t num_calls = 0;
  double duration = 0.0;  // seconds, summed over finished calls
  std::vector<std::pair<std::string, CallInfo>> callers;  // caller key -> calls, first-seen order
  std::int64_t fun_id = 0;  // unique over all tasks of the process
};

// A call tree: its functions in the order of their first finished call.
using CallTree = std::vector<FunctionInfo>;

// The description of a frame that an event is about.
struct Frame {
  std::uint64_t id = 0;  // identity; not reused while the frame is unfinished
  std::string name;      // the function's name
  std::string file;      // the function's source file
  std::uint32_t first_line = 0;
  bool is_coroutine = true;
  const Frame* caller = nullptr;  // the awaiting frame; nullptr for a task's top frame
};

enum class TraceEvent { call, return_, c_call, c_return, c_exception };

// The task the events of this thread belong to while it is set; tasks are
// named by their creator (or "Task-<n>").
class CurrentTaskScope {
 public:
  CurrentTaskScope(std::uint64_t task_id, const std::string* task_name) noexcept;
  ~CurrentTaskScope();
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  std::uint64_t previous_id_;
  const std::string* previous_name_;
};

// The profiling hook: "call" at each start and resumption of a frame,
// "return" at each suspension (`suspends` true) and at its finish. Ignored
// unless the hook is installed on this thread and a task is current.
// Throws ruvo::AssertionFailure for a finish of a frame that never started.
void trace_fun(const Frame& frame, TraceEvent event, bool suspends);

// True while the hook is installed on the calling thread.
bool hook_installed() noexcept;

// A fresh frame identity (never reused).
std::uint64_t new_frame_id() noexcept;

// The performance counter in seconds (steady clock); tests may replace it.
using PerformanceCounter = double (*)();
void set_performance_counter(PerformanceCounter counter) noexcept;

// The function's bare name; the key "<strip_filename(file)>:<first_line>";
// the chain "/outer/inner" of coroutine names leading to the frame.
std::string get_fun(const Frame& frame);
std::string get_file(const Frame& frame);
std::string get_stack(const Frame& frame);

// The part after "/site-packages/" or "/lib/", or after the working folder at
// start; else the name unchanged.
std::string strip_filename(std::string_view name);

// Graphviz "rdylgn10" colour of a share in per cent (0..100): "1" for above
// 90 up to 100 ... "10" for above 0 up to 10; font colour "white" above 80 and
// below 20, else "black".
std::string color(double pct);
std::string fontcolor(double pct);

// The DOT text of one task's call graph, or "" when the task gets no file
// (largest function total below 1 ms, or 2 functions or fewer).
std::string call_graph_dot(const CallTree& tree);

// The recorded call trees, by task name, in first-seen order.
std::vector<std::pair<std::string, CallTree>> recorded_call_trees();

// "task-profile-<pid>".
std::string default_target_dir();

// Installs the hook on the calling thread.
void start_task_instrumentation();

// Removes the hook and writes "<target_dir>/<task name>.dot" per task. The
// folder is made (one level; errors ignored). Throws std::system_error when a
// graph file cannot be written. The records stay.
void stop_task_instrumentation(const std::filesystem::path& target_dir = default_target_dir());

// Runs `block` between start and stop; stop runs also when the block throws,
// and then the block's error goes on (unless stop itself fails: its error
// replaces the block's). Returns the block's result.
template <class Block>
auto manage_task_instrumentation(Block&& block) {
  using Result = std::invoke_result_t<Block>;
  start_task_instrumentation();
  if constexpr (std::is_void_v<Result>) {
    try {
      std::forward<Block>(block)();
    } catch (...) {
      stop_task_instrumentation();
      throw;
    }
    stop_task_instrumentation();
  } else {
    std::optional<Result> result;
    try {
      result.emplace(std::forward<Block>(block)());
    } catch (...) {
      stop_task_instrumentation();
      throw;
    }
    stop_task_instrumentation();
    return std::move(*result);
  }
}

// As manage_task_instrumentation when `enable`; else just runs `block`.
template <class Block>
auto maybe_manage_task_instrumentation(bool enable, Block&& block) {
  if (enable) return manage_task_instrumentation(std::forward<Block>(block));
  return std::forward<Block>(block)();
}

// True when the environment variable "RUVO_INSTRUMENT_" + upper-case service
// name exists (whatever its value, the empty text included).
bool task_instrumentation_requested(std::string_view service_name);

// A node of its own for the coroutine that holds it: its construction is the
// call, its destruction (normal or by an error) the finish. Put it first in a
// coroutine body that runs inside a registry task:
//   TimedCoroutineFrame timed;   // name and line from the source location
// Does nothing while the hook is off or outside a task.
class TimedCoroutineFrame {
 public:
  explicit TimedCoroutineFrame(quorvex::source_location where = quorvex::source_location::current());
  ~TimedCoroutineFrame();
  TimedCoroutineFrame(const TimedCoroutineFrame&) = delete;
  TimedCoroutineFrame& operator=(const TimedCoroutineFrame&) = delete;

 private:
  std::uint64_t task_id_ = 0;  // 0: not recorded
  std::uint64_t frame_id_ = 0;
};

// The converter: for every "*.dot" file in args[0] (listing order) prints the
// path, skips it when "<path>.png" exists, else runs `dot -Tpng <path>` with
// its output into "<path>.png", at most 16 at once, waiting for them in start
// order. Returns 0. Throws ruvo::ValueError without a folder argument and
// ruvo::RuntimeError when "dot" is not on the search path.
int convert_main(const std::vector<std::string>& args);

}  // namespace ruvo::util::task_timing
