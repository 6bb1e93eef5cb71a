#ifndef _WIN32

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <optional>

#include "ruvo/util/thread_priority.hpp"

namespace ruvo::util {

namespace {

// The kernel's sched_attr (sched_setattr(2)); its header clashes with
// <sched.h>.
struct sched_attr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};

// The kernel's shortest slice: the loop's handlers run well below it, and a
// thread with a shorter slice than the running one gets the processor when it
// wakes.
constexpr std::uint64_t kResponsiveSliceNanoseconds = 100'000;

bool read_attributes(sched_attr& attributes) {
  attributes = {};
  return ::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0;
}

// A worker's nice value: kWorkerNiceIncrease above the process's (at most
// 19); none when the process's cannot be read.
std::optional<int> worker_nice() {
  errno = 0;
  const int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno != 0) return std::nullopt;
  return std::min(process_nice + kWorkerNiceIncrease, 19);
}

}  // namespace

bool make_current_thread_responsive() noexcept {
  sched_attr attributes{};
  if (!read_attributes(attributes)) return false;
  // Only the fair class takes a slice; a thread given a real-time or batch
  // class by its owner keeps it.
  if (attributes.sched_policy != SCHED_OTHER) return false;
  // The nice value, the policy and the flags stay as read; the slice is the
  // only change.
  attributes.size = sizeof attributes;
  attributes.sched_flags = 0;
  attributes.sched_runtime = kResponsiveSliceNanoseconds;
  // A kernel without slices of choice takes the call and ignores the slice.
  return ::syscall(SYS_sched_setattr, 0, &attributes, 0) == 0 && current_thread_is_responsive();
}

bool current_thread_is_responsive() noexcept {
  sched_attr attributes{};
  return read_attributes(attributes) && attributes.sched_policy == SCHED_OTHER &&
         attributes.sched_runtime == kResponsiveSliceNanoseconds;
}

bool make_current_thread_worker() noexcept {
  sched_attr attributes{};
  if (!read_attributes(attributes) || attributes.sched_policy != SCHED_OTHER) return false;
  const std::optional<int> nice = worker_nice();
  if (!nice) return false;
  attributes.size = sizeof attributes;
  attributes.sched_flags = 0;
  // On Linux the nice value is the thread's own.
  attributes.sched_nice = *nice;
  // The kernel's own slice: a thread inherits its maker's, and the event
  // loop thread that makes the workers has a short one.
  attributes.sched_runtime = 0;
  return ::syscall(SYS_sched_setattr, 0, &attributes, 0) == 0 && current_thread_is_worker();
}

bool current_thread_is_worker() noexcept {
  sched_attr attributes{};
  if (!read_attributes(attributes) || attributes.sched_policy != SCHED_OTHER) return false;
  const std::optional<int> nice = worker_nice();
  return nice && attributes.sched_nice >= *nice && attributes.sched_runtime != kResponsiveSliceNanoseconds;
}

}  // namespace ruvo::util

#endif
