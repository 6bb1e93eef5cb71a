#ifdef _WIN32

#include "thread_times.hpp"

// Windows keeps no run-queue time per thread that a process can read.
ThreadTimes current_thread_times() { return {}; }

#endif
