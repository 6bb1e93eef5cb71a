// Scheduling hints: each takes effect on the calling thread only, and a
// thread made by a responsive one and then made a worker keeps nothing of
// its maker's hint.

#include "ruvo/util/thread_priority.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ruvo::util {
namespace {

struct Observed {
  bool responsive = false;
  bool worker = false;
};

Observed observe() { return {current_thread_is_responsive(), current_thread_is_worker()}; }

TEST(ThreadPriorityTest, HintsApplyToTheCallingThreadAndWorkersDropTheLoopsHint) {
  Observed fresh, loop, worker_made_by_loop;
  bool loop_made = false, worker_made = false;
  std::thread([&] {
    fresh = observe();
    loop_made = make_current_thread_responsive();
    loop = observe();
    std::thread([&] {
      worker_made = make_current_thread_worker();
      worker_made_by_loop = observe();
    }).join();
  }).join();

  EXPECT_FALSE(fresh.responsive);
  EXPECT_TRUE(loop_made);
  EXPECT_TRUE(loop.responsive);
  EXPECT_TRUE(worker_made);
  EXPECT_FALSE(worker_made_by_loop.responsive);
  EXPECT_TRUE(worker_made_by_loop.worker);
  // The test's own thread is untouched.
  EXPECT_FALSE(current_thread_is_responsive());
}

}  // namespace
}  // namespace ruvo::util
