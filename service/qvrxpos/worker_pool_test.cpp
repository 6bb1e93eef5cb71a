#include "qvrxpos/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvrxpos {
namespace {

// Runs body on its own thread and fails (ending the run rather than hanging)
// if it does not finish in time: a pool fault shows as a deadlock.
void finishes_in_time(const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "parallel_for did not finish";
    std::abort();
  }
  runner.join();
  done.get();
}

struct Shape {
  unsigned threads;
  std::size_t tasks;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.threads << " threads, " << s.tasks << " tasks";
}

class ParallelForShapes : public ::testing::TestWithParam<Shape> {};

// Every task runs exactly once, on a worker index below the thread count.
TEST_P(ParallelForShapes, RunsEachTaskOnceOnAValidWorker) {
  const Shape shape = GetParam();
  std::vector<std::atomic<int>> runs(shape.tasks);
  std::atomic<bool> bad_worker{false};
  finishes_in_time([&] {
    parallel_for(shape.threads, shape.tasks, [&](std::size_t task, unsigned worker) {
      if (worker >= std::max(shape.threads, 1u)) bad_worker = true;
      ++runs[task];
    });
  });
  EXPECT_FALSE(bad_worker);
  for (std::size_t i = 0; i < shape.tasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParallelForShapes,
                         ::testing::Values(Shape{1, 5}, Shape{4, 0}, Shape{4, 1}, Shape{4, 3},
                                           Shape{4, 1000}, Shape{16, 100}));

// A failing task's exception reaches the caller, and only after every task
// that started has ended (the callers' state is gone once it returns).
TEST(ParallelFor, RethrowsAfterEveryStartedTaskHasEnded) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> running{0};
    std::atomic<int> running_at_return{-1};
    finishes_in_time([&] {
      try {
        parallel_for(4, 64, [&](std::size_t task, unsigned) {
          ++running;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --running;
          if (task == 3) throw std::runtime_error("task failed");
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
      }
      running_at_return = running.load();
    });
    ASSERT_EQ(running_at_return.load(), 0);
  }
}

// Several plotters at once, and a batch started from inside a task, share
// the threads without waiting on each other for ever.
TEST(ParallelFor, ConcurrentAndNestedCallersAllFinish) {
  std::atomic<std::size_t> total{0};
  finishes_in_time([&] {
    std::vector<std::thread> callers;
    for (int c = 0; c < 6; ++c) {
      callers.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
          parallel_for(4, 8, [&](std::size_t, unsigned) {
            parallel_for(3, 5, [&](std::size_t, unsigned) { ++total; });
          });
        }
      });
    }
    for (auto& t : callers) t.join();
  });
  EXPECT_EQ(total.load(), std::size_t(6 * 50 * 8 * 5));
}

}  // namespace
}  // namespace qvrxpos
