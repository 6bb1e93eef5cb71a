#pragma once
// Runs a batch of independent tasks on a fixed number of threads and waits for
// them; the first exception of any task is rethrown to the caller after every
// thread has stopped. fn(task, worker) gets a worker index below `threads`, so
// callers can keep per-worker scratch state without locks.

#include <cstddef>
#include <functional>

namespace qvrxpos {

void parallel_for(unsigned threads, std::size_t tasks,
                  const std::function<void(std::size_t task, unsigned worker)>& fn);

}  // namespace qvrxpos
