/*
 * Reads the POSIX per-thread CPU clock and converts it to seconds.
 */
#include "thread_cpu.hpp"

#include <ctime>

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
