#ifndef _WIN32

#include <cstdio>

#include "thread_times.hpp"

ThreadTimes current_thread_times() {
  // Linux: "<ns on a cpu> <ns waiting on a run queue> <time slices>".
  ThreadTimes times;
  std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
  if (file == nullptr) return times;
  unsigned long long ran = 0, waited = 0;
  if (std::fscanf(file, "%llu %llu", &ran, &waited) == 2) {
    times.known = true;
    times.ran_ms = static_cast<double>(ran) / 1e6;
    times.waited_ms = static_cast<double>(waited) / 1e6;
  }
  std::fclose(file);
  return times;
}

#endif
