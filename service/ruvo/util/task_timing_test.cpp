/*
 * Checks the task profiler on three levels: graph text and names from hand-built trees and frames,
 * recordings from hand-sent events, and real coroutines run by a `TaskReferencer`, from start to
 * written DOT file. A replaced counter makes durations depend on the number of readings, not on
 * the machine. Recorded trees belong to the process and outlive a stop, so each recording test
 * uses task names of its own and looks its tree up by name. The converter tests put a shell script
 * in place of Graphviz.
 */
#include "ruvo/util/task_timing.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/task_referencer.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace ruvo::util::task_timing;
using quorvex::test::TempDir;

using quorvex::test::read_file;

// A counter that advances 10 ms at every reading.
double g_fake_now = 0.0;
// The value runs on from test to test, so only differences count: a call started at reading 2 and
// finished at reading 5 lasts 0.03 s. Any finished call lasts at least 10 ms, above the 1 ms below
// which a tree gets no file.
double fake_counter() { return g_fake_now += 0.01; }

// Keeps the fake counter in place for one test and switches the profiler off behind tests that end
// with the hook still installed, by design or after a failed ASSERT.
class FakeCounter : public ::testing::Test {
 protected:
  FakeCounter() { set_performance_counter(&fake_counter); }
  ~FakeCounter() override {
    set_performance_counter(nullptr);
    // Stopping writes graph files, so they go to the scratch folder and not to the default one in
    // the working folder. `scratch_` still exists here: members are destroyed after the
    // destructor's body.
    if (hook_installed()) stop_task_instrumentation(scratch_.path());
  }
  TempDir scratch_;
};

// The result points into `trees`, so the caller must keep that vector alive while using it; null
// when no entry has the name.
const CallTree* tree_named(const std::vector<std::pair<std::string, CallTree>>& trees,
                           const std::string& name) {
  for (const auto& [task, tree] : trees)
    if (task == name) return &tree;
  return nullptr;
}

TEST(TaskTimingColours, Table) {
  struct Case {
    double pct;
    const char* colour;
    const char* font;
  };
  // The rows sit on the band edges. A band includes its upper end, so 90 gets "2" and 80 gets "3";
  // the font is still black at exactly 80 and 20. A share slightly above 100, as rounding can
  // give, must keep colour "1".
  const Case cases[] = {{100, "1", "white"}, {100.0000001, "1", "white"}, {90, "2", "white"},
                        {80, "3", "black"},  {79.99, "3", "black"},       {50, "6", "black"},
                        {20, "9", "black"},  {19.99, "9", "white"},       {0.1, "10", "white"},
                        {0, "11", "white"}};
  for (const auto& c : cases) {
    EXPECT_EQ(color(c.pct), c.colour) << c.pct;
    EXPECT_EQ(fontcolor(c.pct), c.font) << c.pct;
  }
}

// Builds one tree entry by hand. Nothing ties the figures together: `duration` and `calls` need
// not equal the sums over `callers`.
FunctionInfo function(std::int64_t id, std::string name, std::string file, double duration,
                      std::int64_t calls,
                      std::vector<std::pair<std::string, CallInfo>> callers = {}) {
  FunctionInfo info;
  info.fun_id = id;
  info.name = std::move(name);
  info.file = std::move(file);
  info.duration = duration;
  info.num_calls = calls;
  info.callers = std::move(callers);
  return info;
}

TEST(TaskTimingGraph, NodeAndEdgeLines) {
  // One call of 0.5 s plus three of a third of a second: 4 calls and 1.5 s, the same as the totals
  // of `fetch` below.
  CallInfo four_calls(0.5);
  for (int i = 0; i < 3; ++i) four_calls.add(1.0 / 3);
  // Shares are relative to the 2.0 s of `main`: `fetch` has 1.5 / 2.0 = 75 per cent, `leaf` 25,
  // and `tiny` 0.0019 / 2.0 = 0.095, just under the limit for a node.
  const CallTree tree = {
      function(0, "main", "example.py:1", 2.0, 1),
      function(1, "fetch", "example.py:12", 1.5, 4, {{"example.py:1", four_calls}}),
      // below 0.1 per cent: no node, and no edge to or from it
      function(2, "tiny", "example.py:20", 0.0019, 1, {{"example.py:1", CallInfo(0.0019)}}),
      function(3, "leaf", "example.py:30", 0.5, 2,
               {{"example.py:20", CallInfo(0.1)},     // from the filtered function
                {"loop.py:99", CallInfo(0.4)},        // from outside the tree
                {"example.py:12", CallInfo(0.0001)},  // below 0.01 per cent
                {"example.py:30", CallInfo(0.2)}}),   // a function awaiting itself
  };
  // Dropping `tiny` leaves a gap in the node numbers. Of the four callers of `leaf` only itself
  // remains, with 0.2 / 2.0 = 10 per cent, the upper end of band 10. Both pen widths fit 0.3 +
  // 0.06 times the percentage: 75 gives 4.80, 10 gives 0.90.
  EXPECT_EQ(call_graph_dot(tree),
            "digraph {\n"
            "node [fontsize=11, colorscheme=rdylgn10, style=filled, fontname=\"Arial\"]\n"
            "edge [fontsize=11, colorscheme=rdylgn10, fontname=\"Arial\"]\n"
            "frame_0 [shape=box, label=\"main()\\lexample.py:1\\l100.00%\\n2000.00ms\\n1x\\n\","
            "fillcolor=1, color=1, fontcolor=white]\n"
            "frame_1 [shape=box, label=\"fetch()\\lexample.py:12\\l75.00%\\n1500.00ms\\n4x\\n\","
            "fillcolor=3, color=3, fontcolor=black]\n"
            "frame_3 [shape=box, label=\"leaf()\\lexample.py:30\\l25.00%\\n500.00ms\\n2x\\n\","
            "fillcolor=8, color=8, fontcolor=black]\n"
            "frame_0 -> frame_1 [label=\"75.00%\\n4x\",penwidth=4.80,color=3]\n"
            "frame_3 -> frame_3 [label=\"10.00%\\n1x\",penwidth=0.90,color=10]\n"
            "}\n");
}

TEST(TaskTimingGraph, SmallOrShortTreesGetNoFile) {
  const CallTree two = {function(0, "a", "a:1", 1.0, 1), function(1, "b", "b:1", 1.0, 1)};
  EXPECT_EQ(call_graph_dot(two), "");
  // The limit looks at the largest total, here 0.9 ms, and not at the sum, which would pass with
  // 1.9 ms.
  const CallTree short_tree = {function(0, "a", "a:1", 0.0009, 1), function(1, "b", "b:1", 0.0005, 1),
                               function(2, "c", "c:1", 0.0005, 1)};
  EXPECT_EQ(call_graph_dot(short_tree), "");
  const CallTree exactly = {function(0, "a", "a:1", 0.001, 1), function(1, "b", "b:1", 0.0005, 1),
                            function(2, "c", "c:1", 0.0005, 1)};
  EXPECT_NE(call_graph_dot(exactly), "");
}

TEST(TaskTimingNames, FilesAndStacks) {
  // This path holds both markers; "/site-packages/" wins although "/lib/" comes earlier.
  EXPECT_EQ(strip_filename("/usr/lib/python3/site-packages/x/y.py"), "x/y.py");
  EXPECT_EQ(strip_filename("/opt/app/lib/ruvo/util/a.cpp"), "ruvo/util/a.cpp");
  // The folder stripped is the one at program start, so this relies on the working folder being
  // unchanged; the test that switches it puts it back.
  const std::string cwd = std::filesystem::current_path().string() + "/";
  EXPECT_EQ(strip_filename(cwd + "service/a.cpp"), "service/a.cpp");
  EXPECT_EQ(strip_filename("/elsewhere/a.cpp"), "/elsewhere/a.cpp");

  Frame outer{1, "run", "/elsewhere/a.cpp", 10, true, nullptr};
  Frame inner{2, "fetch", "/elsewhere/b.cpp", 3, true, &outer};
  Frame plain{3, "helper", "/elsewhere/c.cpp", 5, false, &inner};
  EXPECT_EQ(get_file(inner), "/elsewhere/b.cpp:3");
  EXPECT_EQ(get_fun(inner), "fetch");
  EXPECT_EQ(get_stack(inner), "/run/fetch");
  // A plain function gives an empty chain even though its caller is a coroutine with a chain of
  // its own.
  EXPECT_EQ(get_stack(plain), "");
}

TEST_F(FakeCounter, HookRecordsFinishedCallsPerTaskAndCaller) {
  start_task_instrumentation();
  const std::string task_name = "hook-task";
  // The scope takes the name by pointer, so `task_name` is declared first and outlives it.
  CurrentTaskScope in_task(1000001, &task_name);
  Frame top{new_frame_id(), "top", "/x/top.cpp", 1, true, nullptr};
  Frame child{new_frame_id(), "child", "/x/child.cpp", 2, true, &top};
  Frame ordinary{new_frame_id(), "plain", "/x/plain.cpp", 3, false, &top};
  trace_fun(top, TraceEvent::call, false);
  trace_fun(ordinary, TraceEvent::call, false);  // not a coroutine: ignored
  trace_fun(child, TraceEvent::c_call, false);   // native calls: ignored
  trace_fun(child, TraceEvent::call, false);
  trace_fun(child, TraceEvent::return_, true);   // suspends: the call goes on
  trace_fun(child, TraceEvent::call, false);     // resumes: the first start counts
  trace_fun(child, TraceEvent::return_, false);  // finishes
  trace_fun(child, TraceEvent::call, false);     // a new call
  trace_fun(child, TraceEvent::return_, false);
  trace_fun(top, TraceEvent::return_, false);
  // The last finish closed the call, so this one has no start to pair with. It must add nothing:
  // the count below stays 2.
  EXPECT_THROW(trace_fun(child, TraceEvent::return_, false), ruvo::AssertionFailure);

  const auto trees = recorded_call_trees();
  const CallTree* tree = tree_named(trees, task_name);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->size(), 2u);
  const FunctionInfo& child_info = (*tree)[0];  // finished first
  EXPECT_EQ(child_info.name, "child");
  EXPECT_EQ(child_info.file, "/x/child.cpp:2");
  EXPECT_EQ(child_info.num_calls, 2);
  // first call: started at reading 2, ended at reading 3; second: readings 4 and 5
  EXPECT_NEAR(child_info.duration, 0.02, 1e-9);
  ASSERT_EQ(child_info.callers.size(), 1u);
  EXPECT_EQ(child_info.callers[0].first, "/x/top.cpp:1");
  EXPECT_EQ(child_info.callers[0].second.calls, 2);
  const FunctionInfo& top_info = (*tree)[1];
  EXPECT_EQ(top_info.num_calls, 1);
  EXPECT_TRUE(top_info.callers.empty());
  // Started at reading 1 and finished at reading 6: five steps of 10 ms. Ignored events,
  // suspensions and resumptions must take no reading, or these figures shift.
  EXPECT_NEAR(top_info.duration, 0.05, 1e-9);
  EXPECT_GT(top_info.fun_id, child_info.fun_id);
}

TEST_F(FakeCounter, EventsOutsideATaskOrWithoutTheHookAreIgnored) {
  const std::string task_name = "never-recorded";
  Frame frame{new_frame_id(), "f", "/x/f.cpp", 1, true, nullptr};
  {
    CurrentTaskScope in_task(1000002, &task_name);
    trace_fun(frame, TraceEvent::call, false);  // hook off
    // With the hook installed, a finish without a recorded start would throw; here it must be
    // dropped before that check.
    trace_fun(frame, TraceEvent::return_, false);
  }
  start_task_instrumentation();
  trace_fun(frame, TraceEvent::call, false);  // no task
  trace_fun(frame, TraceEvent::return_, false);
  EXPECT_EQ(tree_named(recorded_call_trees(), task_name), nullptr);
}

boost::asio::awaitable<void> leaf() {
  TimedCoroutineFrame timed;
  co_return;
}
boost::asio::awaitable<void> middle() {
  TimedCoroutineFrame timed;
  co_await leaf();
  co_await leaf();
}
// The error unwinds the body, and the destructor of `timed` reports the finish, so a failed call
// is counted like any other.
boost::asio::awaitable<void> failing_middle() {
  TimedCoroutineFrame timed;
  co_await leaf();
  throw ruvo::RuntimeError("fails");
}

TEST_F(FakeCounter, RegistryTasksWriteOneGraphPerTaskName) {
  TempDir out;
  boost::asio::io_context io;
  ruvo::util::TaskReferencer registry;
  start_task_instrumentation();
  // Two tasks of one name share a tree; a failing frame still counts.
  auto body = []() -> boost::asio::awaitable<void> {
    co_await middle();
    try {
      co_await failing_middle();
    } catch (const ruvo::RuntimeError&) {
    }
  };
  for (int n = 0; n < 2; ++n) registry.create_task(io.get_executor(), body(), "profiled");
  registry.create_task(io.get_executor(), leaf(), "tiny");  // one function: no file
  io.run();
  // Only finished calls reach a tree, so the stop comes after `io.run()` has run the tasks to
  // their end.
  stop_task_instrumentation(out.path());
  EXPECT_FALSE(hook_installed());

  const auto trees = recorded_call_trees();
  const CallTree* tree = tree_named(trees, "profiled");
  ASSERT_NE(tree, nullptr);
  std::map<std::string, const FunctionInfo*> by_name;
  for (const auto& info : *tree) by_name[info.name] = &info;
  ASSERT_EQ(by_name.size(), 4u);  // the task's top frame, middle, failing_middle, leaf
  // `body` holds no timed frame: its node comes from the registry and bears the task's name.
  EXPECT_EQ(by_name.at("profiled")->num_calls, 2);
  EXPECT_EQ(by_name.at("middle")->num_calls, 2);
  EXPECT_EQ(by_name.at("failing_middle")->num_calls, 2);
  // In each task `middle` awaits `leaf` twice and `failing_middle` once: 3 calls, times two tasks.
  EXPECT_EQ(by_name.at("leaf")->num_calls, 6);
  EXPECT_EQ(by_name.at("leaf")->callers.size(), 2u);  // from middle and failing_middle
  EXPECT_EQ(by_name.at("middle")->callers.at(0).first, by_name.at("profiled")->file);

  const std::string dot = read_file(out / "profiled.dot");
  EXPECT_TRUE(dot.starts_with("digraph {\n")) << dot;
  EXPECT_TRUE(dot.ends_with("}\n"));
  EXPECT_NE(dot.find("label=\"middle()\\l"), std::string::npos) << dot;
  EXPECT_FALSE(std::filesystem::exists(out / "tiny.dot"));
}

// A task started with the executor of the task that starts it (as code does
// that keeps `co_await this_coro::executor`) records into its own tree.
TEST_F(FakeCounter, ATaskStartedInsideAnotherKeepsItsOwnTree) {
  boost::asio::io_context io;
  ruvo::util::TaskReferencer registry;
  start_task_instrumentation();
  auto child_body = []() -> boost::asio::awaitable<void> { co_await middle(); };
  // A lambda coroutine reads its captures through the lambda object, so this local must live until
  // `io.run()` returns.
  auto parent_body = [&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto child = registry.create_task(executor, child_body(), "nested child");
    // The parent is suspended here while the child runs on the same thread, so two unfinished
    // tasks take turns and each event must find its own task.
    co_await child.wait();
  };
  registry.create_task(io.get_executor(), parent_body(), "nested parent");
  io.run();
  stop_task_instrumentation(scratch_.path());

  const auto trees = recorded_call_trees();
  const auto names_in = [&](const std::string& task) {
    std::set<std::string> names;
    if (const CallTree* tree = tree_named(trees, task))
      for (const auto& info : *tree) names.insert(info.name);
    return names;
  };
  EXPECT_EQ(names_in("nested child"), (std::set<std::string>{"nested child", "middle", "leaf"}));
  EXPECT_EQ(names_in("nested parent"), (std::set<std::string>{"nested parent"}));
}

TEST_F(FakeCounter, ManagedScopeWritesGraphsAlsoWhenTheBlockFails) {
  TempDir out;
  const auto old_dir = std::filesystem::current_path();
  // The managed run writes to the default folder, a relative path, so the working folder decides
  // where the graphs land.
  std::filesystem::current_path(out.path());
  boost::asio::io_context io;
  ruvo::util::TaskReferencer registry;
  EXPECT_THROW(manage_task_instrumentation([&] {
                 EXPECT_TRUE(hook_installed());
                 registry.create_task(io.get_executor(), middle(), "managed");
                 // This task's RuntimeError must stay out of `io.run()`; otherwise it would
                 // replace the ValueError expected from the block.
                 registry.create_task(io.get_executor(), failing_middle(), "managed");
                 io.run();
                 throw ruvo::ValueError("block failed");
               }),
               ruvo::ValueError);
  // Restored before `out` goes out of scope and before other tests use the working folder.
  std::filesystem::current_path(old_dir);
  EXPECT_FALSE(hook_installed());
  EXPECT_TRUE(std::filesystem::exists(out / default_target_dir() / "managed.dot"));
  EXPECT_EQ(maybe_manage_task_instrumentation(false, [] { return hook_installed(); }), false);
}

TEST(TaskTimingSwitch, EnvironmentVariable) {
  ::unsetenv("RUVO_INSTRUMENT_QUORVEXTEST");
  EXPECT_FALSE(task_instrumentation_requested("QuorvexTest"));
  ::setenv("RUVO_INSTRUMENT_QUORVEXTEST", "", 1);
  EXPECT_TRUE(task_instrumentation_requested("QuorvexTest"));
  ::unsetenv("RUVO_INSTRUMENT_QUORVEXTEST");
  EXPECT_EQ(default_target_dir(), "task-profile-" + std::to_string(::getpid()));
}

// Replaces PATH for one test with a folder holding a fake "dot".
class FakeDot : public ::testing::Test {
 protected:
  // Copies the text, since a later setenv may invalidate the pointer from getenv. An unset PATH
  // comes back as an empty one.
  FakeDot() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {}
  ~FakeDot() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void install_fake_dot() {
    const auto script = bin_ / "dot";
    // The script echoes its arguments, so each "image" holds the command line that made it. The
    // temporary stream closes at the end of the statement, which completes the file before it is
    // run.
    std::ofstream(script) << "#!/bin/sh\necho \"args: $*\"\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  std::string old_path_;
  TempDir bin_;
  TempDir graphs_;
};

TEST_F(FakeDot, ConverterRunsDotForEachGraphWithoutAnImage) {
  install_fake_dot();
  for (const char* name : {"a.dot", "b.dot", "c.dot", "notes.txt"})
    std::ofstream(graphs_ / name) << "digraph {}\n";
  std::ofstream(graphs_ / "c.dot.png") << "old image";
  testing::internal::CaptureStdout();
  EXPECT_EQ(convert_main({graphs_.path().string()}), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  // `c.dot` is expected too: the path is printed before the check for an existing image.
  for (const char* name : {"a.dot", "b.dot", "c.dot"}) {
    const std::string path = (graphs_ / name).string();
    EXPECT_NE(printed.find(path + "\n"), std::string::npos) << name;
  }
  EXPECT_EQ(read_file(graphs_ / "a.dot.png"), "args: -Tpng " + (graphs_ / "a.dot").string() + "\n");
  EXPECT_EQ(read_file(graphs_ / "b.dot.png"), "args: -Tpng " + (graphs_ / "b.dot").string() + "\n");
  EXPECT_EQ(read_file(graphs_ / "c.dot.png"), "old image");
  EXPECT_FALSE(std::filesystem::exists(graphs_ / "notes.txt.png"));
}

TEST_F(FakeDot, ConverterRefusesWithoutDotOrFolder) {
  std::ofstream(graphs_ / "a.dot") << "digraph {}\n";
  ::setenv("PATH", bin_.path().c_str(), 1);  // an empty folder: no dot
  EXPECT_THROW(convert_main({graphs_.path().string()}), ruvo::RuntimeError);
  // The search for "dot" must come before the output file is opened: an empty image left behind
  // would make the next run skip this graph.
  EXPECT_FALSE(std::filesystem::exists(graphs_ / "a.dot.png"));  // no empty image left
  EXPECT_THROW(convert_main({}), ruvo::ValueError);
}

}  // namespace
