#pragma once
// Scheduling hints for the threads of the service.

namespace ruvo::util {

// Asks the platform to hand the calling thread a processor soon after it
// wakes, ahead of busy threads of the same priority class: for an event loop
// thread, which sleeps most of the time and whose handlers are short. Its
// share of processor time stays what it was; busy threads only wait the
// loop's short turns. Linux: a short time slice for the thread (the fair
// scheduler lets a waking thread with a shorter slice preempt the running
// one); Windows: the thread priority above normal. Best effort: false when
// the platform refuses, and nothing changed.
bool make_current_thread_responsive() noexcept;

// True when the calling thread runs with the hint above.
bool current_thread_is_responsive() noexcept;

// Makes the calling thread, a worker that may run busy for long stretches,
// give way to the responsive threads above: Linux: a lower weight (nice
// value kWorkerNiceIncrease above the process's), so that the fair scheduler
// puts a waking loop thread ahead of it, while the worker keeps a share of
// the processors on a busy machine (weights are shares, never a strict
// order); Windows: nothing, the loop's higher priority already puts it first.
// Best effort: false when the platform refuses.
bool make_current_thread_worker() noexcept;

// True when the calling thread runs as a worker (above).
bool current_thread_is_worker() noexcept;

inline constexpr int kWorkerNiceIncrease = 5;

}  // namespace ruvo::util
