#pragma once
// How the calling thread's time went so far: on a processor, and runnable
// but waiting in the run queue for one (ms). Lets the benchmark tell a loop
// that was busy from one that was kept from running.

struct ThreadTimes {
  bool known = false;  // false where the platform does not tell
  double ran_ms = 0;
  double waited_ms = 0;
};

ThreadTimes current_thread_times();
