/*
 * Measures how long the coroutines of each task take and draws the result as call graphs.
 * CurrentTaskScope names the running task; trace_fun or a TimedCoroutineFrame then reports a
 * frame's start to record_call and its end to record_finish, which adds the time to the tree of
 * that task's name. stop_task_instrumentation writes the trees as Graphviz files, and convert_main
 * turns such files into images. The hook flag and the current task belong to a thread, but the
 * records are shared by the process without a lock, so recording and reading must stay on one
 * thread.
 */
#include "ruvo/util/task_timing.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/error_kinds.hpp"
#include "ruvo/util/config_file_io.hpp"
#include "ruvo/util/dot_process.hpp"
#include "base/path_text.hpp"

namespace ruvo::util::task_timing {

namespace {

// A started, unfinished frame of a task.
struct LiveFrame {
  std::uint64_t id;
  double call_timestamp;
  std::string name;
  std::string key;
  std::optional<std::string> caller_key;
};

struct TaskRecord {
  std::string name;              // the task's name at its first event
  std::vector<LiveFrame> stack;  // in start order
};

struct TreeRecord {
  CallTree functions;
  std::unordered_map<std::string, std::size_t> index;  // key -> position
};

// Trees are found by task name, so tasks sharing a name add to one tree. Stopping does not clear
// them, so a later start goes on adding to the same trees.
struct State {
  std::int64_t next_id = 0;
  std::vector<std::pair<std::string, TreeRecord>> trees;
  std::unordered_map<std::string, std::size_t> tree_index;
  std::unordered_map<std::uint64_t, TaskRecord> tasks;
  std::string cwd;
  std::string default_dir;

  State() {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec).string() + "/";
    default_dir = "task-profile-" + ruvo::util::detail::process_id_text();
  }
};

State& state() {
  static State instance;
  return instance;
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

PerformanceCounter g_counter = &steady_seconds;
std::uint64_t g_next_frame_id = 1;

thread_local bool t_hook_installed = false;
// 0 and null mean that no task is current on this thread. The name is borrowed, so the string must
// outlive the CurrentTaskScope that set it.
thread_local std::uint64_t t_task_id = 0;
thread_local const std::string* t_task_name = nullptr;

// Finds or makes the tree. The reference holds until a new name is added, since growing trees can
// move its elements.
TreeRecord& tree_of(const std::string& task_name) {
  auto& s = state();
  if (auto found = s.tree_index.find(task_name); found != s.tree_index.end())
    return s.trees[found->second].second;
  s.tree_index.emplace(task_name, s.trees.size());
  s.trees.emplace_back(task_name, TreeRecord{});
  return s.trees.back().second;
}

// Pushes a started frame on its task's stack. The start time is kept over suspensions, so a
// duration is elapsed time with the waits included.
void record_call(std::uint64_t task_id, const std::string& task_name, LiveFrame frame) {
  auto& record = state().tasks[task_id];
  if (record.stack.empty() && record.name.empty()) record.name = task_name;
  auto& stack = record.stack;
  for (const auto& live : stack)
    if (live.id == frame.id) return;  // a resumption: the first start counts
  frame.call_timestamp = g_counter();
  stack.push_back(std::move(frame));
}

// Takes the frame off its task's stack wherever it stands and books its elapsed time on the
// function and on the caller's edge. A callee's time is also inside its caller's: if A takes 10 ms
// and awaits B for 4 ms of it, A gets 10 and B gets 4. Throws when the frame is not on the stack.
void record_finish(std::uint64_t task_id, std::uint64_t frame_id) {
  auto& record = state().tasks[task_id];
  auto& stack = record.stack;
  const std::string& task_name = record.name;
  auto live = std::find_if(stack.begin(), stack.end(),
                           [&](const LiveFrame& f) { return f.id == frame_id; });
  if (live == stack.end())
    throw ruvo::AssertionFailure("task timing: a frame finished that never started");
  const double duration = g_counter() - live->call_timestamp;
  auto& tree = tree_of(task_name);
  auto position = tree.index.find(live->key);
  if (position == tree.index.end()) {
    FunctionInfo info;
    info.name = live->name;
    info.file = live->key;
    info.fun_id = state().next_id++;
    position = tree.index.emplace(live->key, tree.functions.size()).first;
    tree.functions.push_back(std::move(info));
  }
  FunctionInfo& info = tree.functions[position->second];
  if (live->caller_key) {
    auto caller = std::find_if(info.callers.begin(), info.callers.end(),
                               [&](const auto& entry) { return entry.first == *live->caller_key; });
    if (caller != info.callers.end())
      caller->second.add(duration);
    else
      info.callers.emplace_back(*live->caller_key, CallInfo(duration));
  }
  info.num_calls += 1;
  info.duration += duration;
  // Comes after the last use of live, which it invalidates; dropping the record below does the
  // same to stack and task_name.
  stack.erase(live);
  // A task without unfinished frames needs no record: dropping it keeps the
  // memory bounded in a long run that makes tasks all the time.
  if (stack.empty()) state().tasks.erase(task_id);
}

// The bare function name of a compiler's function signature.
std::string bare_function_name(std::string_view signature) {
  // The first parenthesis outside angle brackets ends the name; the second loop then moves start
  // past each space or "::" outside them. From "awaitable<void> ns::Foo<a::B>::run(int)" the head
  // is "awaitable<void> ns::Foo<a::B>::run", and start stops after the last "::", leaving "run".
  int depth = 0;
  std::size_t open = signature.size();
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  std::string_view head = signature.substr(0, open);
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (depth == 0 && (c == ' ' || (c == ':' && i + 1 < head.size() && head[i + 1] == ':')))
      start = i + 1 + (c == ':' ? 1 : 0);
  }
  return std::string(head.substr(start));
}

std::string fixed2(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

CurrentTaskScope::CurrentTaskScope(std::uint64_t task_id, const std::string* task_name) noexcept
    : previous_id_(t_task_id), previous_name_(t_task_name) {
  t_task_id = task_id;
  t_task_name = task_name;
}

CurrentTaskScope::~CurrentTaskScope() {
  t_task_id = previous_id_;
  t_task_name = previous_name_;
}

bool hook_installed() noexcept { return t_hook_installed; }

std::uint64_t new_frame_id() noexcept { return g_next_frame_id++; }

// Null selects the steady clock again. Frames already started keep their old timestamps, so
// changing the counter while frames are live mixes two clocks in one duration.
void set_performance_counter(PerformanceCounter counter) noexcept {
  g_counter = counter != nullptr ? counter : &steady_seconds;
}

// A coroutine gets a call event at its start and again at each resumption, and a return event at
// each suspension as well as at its end. record_call drops the repeats, and suspends tells the two
// kinds of return apart.
void trace_fun(const Frame& frame, TraceEvent event, bool suspends) {
  if (event == TraceEvent::c_call || event == TraceEvent::c_return ||
      event == TraceEvent::c_exception)
    return;
  if (!frame.is_coroutine) return;
  if (!t_hook_installed || t_task_id == 0 || t_task_name == nullptr) return;
  if (event == TraceEvent::call) {
    record_call(t_task_id, *t_task_name, LiveFrame{frame.id, 0.0, get_fun(frame), get_file(frame),
                                     frame.caller ? std::optional(get_file(*frame.caller))
                                                  : std::nullopt});
    return;
  }
  // A frame that finished (not one that suspends to wait) counts as a call.
  if (event == TraceEvent::return_ && !suspends) {
    record_finish(t_task_id, frame.id);
    return;
  }
  if (event == TraceEvent::return_) {
    auto& stack = state().tasks[t_task_id].stack;
    if (std::none_of(stack.begin(), stack.end(), [&](const LiveFrame& f) { return f.id == frame.id; }))
      throw ruvo::AssertionFailure("task timing: a frame suspended that never started");
  }
}

std::string get_fun(const Frame& frame) { return frame.name; }

std::string get_file(const Frame& frame) {
  return strip_filename(frame.file) + ":" + std::to_string(frame.first_line);
}

// Prepending while walking outwards puts the outermost caller first: c awaited by b awaited by a
// gives "/a/b/c". The walk ends at the first caller that is no coroutine.
std::string get_stack(const Frame& frame) {
  std::string result;
  for (const Frame* current = &frame; current != nullptr && current->is_coroutine;
       current = current->caller)
    result = "/" + current->name + result;
  return result;
}

// Marker order matters: "/usr/lib/py/site-packages/aio/x.py" becomes "aio/x.py", whereas trying
// "/lib/" first would leave "py/site-packages/aio/x.py". The working directory is tried only when
// neither marker occurs.
std::string strip_filename(std::string_view name) {
  for (std::string_view marker : {std::string_view("/site-packages/"), std::string_view("/lib/")})
    if (auto at = name.find(marker); at != std::string_view::npos)
      return std::string(name.substr(at + marker.size()));
  const std::string& cwd = state().cwd;
  if (name.starts_with(cwd)) return std::string(name.substr(cwd.size()));
  return std::string(name);
}

// Maps a share to a colour index, high shares to low numbers: 100 gives 1, 55 gives floor(4.5) + 1
// = 5 and 0.1 gives 10.
std::string color(double pct) {
  // A share computed as a hair above 100 (or below 0) is held within range.
  pct = std::clamp(pct, 0.0, 100.0);
  return std::to_string(static_cast<int>(std::floor((100.0 - pct) / 10.0)) + 1);
}

std::string fontcolor(double pct) {
  if (pct > 80) return "white";
  if (pct < 20) return "white";
  return "black";
}

std::string call_graph_dot(const CallTree& tree) {
  double total_duration = 0.0;
  // Times include callees, so the longest function, not the sum, stands for the whole.
  for (const auto& info : tree) total_duration = std::max(total_duration, info.duration);
  if (total_duration < 0.001) return {};
  if (tree.size() <= 2) return {};

  std::unordered_map<std::string, const FunctionInfo*> by_key;
  for (const auto& info : tree) by_key.emplace(info.file, &info);
  std::unordered_set<std::string> filter_frames;

  std::string out =
      "digraph {\n"
      "node [fontsize=11, colorscheme=rdylgn10, style=filled, fontname=\"Arial\"]\n"
      "edge [fontsize=11, colorscheme=rdylgn10, fontname=\"Arial\"]\n";
  for (const auto& info : tree) {
    // A fraction, so the limit is 0.1 %. This loop has to finish before the edges are written,
    // because they skip a function left out here on either end.
    if (info.duration / total_duration < 0.001) {
      filter_frames.insert(info.file);
      continue;
    }
    const double percent = info.duration * 100 / total_duration;
    const std::string colour = color(percent);
    out += "frame_" + std::to_string(info.fun_id) + " [shape=box, label=\"" + info.name +
           "()\\l" + info.file + "\\l" + fixed2(percent) + "%\\n" +
           fixed2(info.duration * 1000) + "ms\\n" + std::to_string(info.num_calls) +
           "x\\n\",fillcolor=" + colour + ", color=" + colour +
           ", fontcolor=" + fontcolor(percent) + "]\n";
  }
  for (const auto& info : tree) {
    if (filter_frames.count(info.file) != 0) continue;
    for (const auto& [caller_key, call] : info.callers) {
      // A caller enters the tree only when it finishes, so one still running has no node to draw
      // from.
      const auto caller = by_key.find(caller_key);
      if (caller == by_key.end()) continue;
      if (filter_frames.count(caller->second->file) != 0) continue;
      const double percent = call.duration * 100 / total_duration;
      if (percent < 0.01) continue;
      out += "frame_" + std::to_string(caller->second->fun_id) + " -> frame_" +
             std::to_string(info.fun_id) + " [label=\"" + fixed2(percent) + "%\\n" +
             std::to_string(call.calls) + "x\",penwidth=" +
             fixed2(0.3 + (call.duration * 6) / total_duration) + ",color=" + color(percent) +
             "]\n";
    }
  }
  out += "}\n";
  return out;
}

std::vector<std::pair<std::string, CallTree>> recorded_call_trees() {
  std::vector<std::pair<std::string, CallTree>> out;
  for (const auto& [name, tree] : state().trees) out.emplace_back(name, tree.functions);
  return out;
}

std::string default_target_dir() { return state().default_dir; }

void start_task_instrumentation() { t_hook_installed = true; }

void stop_task_instrumentation(const std::filesystem::path& target_dir) {
  t_hook_installed = false;
  std::error_code ignored;
  std::filesystem::create_directory(target_dir, ignored);
  for (const auto& [task_name, tree] : state().trees) {
    const std::string dot = call_graph_dot(tree.functions);
    if (dot.empty()) continue;
    const std::filesystem::path file = target_dir / path_from_utf8(task_name + ".dot");
    std::ofstream out(file, std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
    out << dot;
    // Closing flushes the buffer, so the check after it also catches a write that fails late, as
    // on a full disk.
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  }
}

// Tests presence, not value: for "worker" the variable RUVO_INSTRUMENT_WORKER counts even when set
// to 0. Only ASCII a to z is upper-cased; other characters stay.
bool task_instrumentation_requested(std::string_view service_name) {
  std::string variable = "RUVO_INSTRUMENT_";
  for (char c : service_name)
    variable += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return std::getenv(variable.c_str()) != nullptr;
}

// The caller is taken to be the task's latest unfinished frame. The task id is kept because the
// destructor may run when another task, or none, is current.
TimedCoroutineFrame::TimedCoroutineFrame(quorvex::source_location where) {
  if (!t_hook_installed || t_task_id == 0 || t_task_name == nullptr) return;
  auto& stack = state().tasks[t_task_id].stack;
  std::optional<std::string> caller_key;
  if (!stack.empty()) caller_key = stack.back().key;
  task_id_ = t_task_id;
  frame_id_ = new_frame_id();
  record_call(task_id_, *t_task_name, LiveFrame{frame_id_, 0.0, bare_function_name(where.function_name()),
                                  strip_filename(where.file_name()) + ":" +
                                      std::to_string(where.line()),
                                  std::move(caller_key)});
}

TimedCoroutineFrame::~TimedCoroutineFrame() {
  if (task_id_ == 0 || !t_hook_installed) return;
  try {
    record_finish(task_id_, frame_id_);
  } catch (...) {
    // A destructor must not throw; the frame is then just not counted.
  }
}

int convert_main(const std::vector<std::string>& args) {
  if (args.empty()) throw ruvo::ValueError("missing argument: the folder of graph files");
  if (!detail::dot_on_search_path())
    throw ruvo::RuntimeError("the Graphviz program \"dot\" is not on the search path");
  const std::filesystem::path profile_dir = args[0];
  using detail::wait_for;
  std::deque<detail::DotProcess> queue;
  for (const auto& entry : std::filesystem::directory_iterator(profile_dir)) {
    const std::string file_name = entry.path().filename().string();
    if (file_name.starts_with(".") || !file_name.ends_with(".dot")) continue;
    const std::string path = (profile_dir / file_name).string();
    std::cout << path << '\n' << std::flush;
    const std::string image = path + ".png";
    std::error_code ec;
    // An image already there is kept, so a second run converts just the new graphs; delete an
    // image to have it redrawn.
    if (std::filesystem::exists(image, ec)) continue;
    // At most 16 processes are held at once: with 16 queued, the oldest is waited for and dropped
    // before the next starts, leaving 15 plus the new one.
    if (queue.size() > 15) {
      wait_for(queue.front());
      queue.pop_front();
    }
    queue.push_back(detail::start_dot(path, image));
  }
  while (!queue.empty()) {
    wait_for(queue.front());
    queue.pop_front();
  }
  return 0;
}

}  // namespace ruvo::util::task_timing
