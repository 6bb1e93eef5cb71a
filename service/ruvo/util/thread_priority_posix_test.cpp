// The Linux side of the scheduling hints: a worker runs at a lower weight
// (a higher nice value) than the process's other threads; a plain thread
// does not count as one.

#include "ruvo/util/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace ruvo::util {
namespace {

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(ThreadPriorityPosixTest, AWorkerRunsAtTheLowerWeight) {
  const int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  bool plain_is_worker = true;
  int worker_nice = 0;
  std::thread([&] {
    plain_is_worker = current_thread_is_worker();
    ASSERT_TRUE(make_current_thread_worker());
    worker_nice = own_nice();
  }).join();
  EXPECT_FALSE(plain_is_worker);
  EXPECT_EQ(worker_nice, std::min(process_nice + kWorkerNiceIncrease, 19));
  EXPECT_EQ(own_nice(), process_nice);
}

}  // namespace
}  // namespace ruvo::util
