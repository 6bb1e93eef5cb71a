/*
 * Checks the processor count against the affinity mask the kernel reports, first as the process
 * finds it and then in a thread narrowed to two processors.
 */
#include "ruvo/util/cpu.hpp"

#include <thread>

#include <sched.h>

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

TEST(AvailableLogicalCoresTest, CountsTheAffinitySetCappedAt61) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int allowed = CPU_COUNT(&set);
  EXPECT_EQ(available_logical_cores(), std::min(allowed, 61));
}

TEST(AvailableLogicalCoresTest, FollowsARestrictedAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "needs two processors";
  // A thread of its own, so the test process keeps its affinity.
  int seen = 0;
  // Picks the first two processors from the allowed set, since the numbers need not start at 0 or
  // be adjacent.
  std::thread worker([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    // If pinning fails, seen stays 0 and the test fails. The join makes reading seen afterwards
    // free of a race.
    if (::sched_setaffinity(0, sizeof two, &two) == 0) seen = available_logical_cores();
  });
  worker.join();
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace ruvo::util
