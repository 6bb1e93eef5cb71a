#ifdef _WIN32

#include <windows.h>

#include "ruvo/util/thread_priority.hpp"

namespace ruvo::util {

// Windows schedules by priority first: a thread above normal runs as soon as
// it is ready, ahead of the busy normal threads. Raising a thread within the
// normal class needs no privilege.
bool make_current_thread_responsive() noexcept {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

bool current_thread_is_responsive() noexcept {
  return ::GetThreadPriority(::GetCurrentThread()) == THREAD_PRIORITY_ABOVE_NORMAL;
}

bool make_current_thread_worker() noexcept { return true; }

bool current_thread_is_worker() noexcept { return true; }

}  // namespace ruvo::util

#endif
