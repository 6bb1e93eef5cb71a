/*
 * Takes the count from the standard library, treats its "unknown" answer of 0 as one processor,
 * and applies the cap.
 */
#include <algorithm>
#include <thread>

#include "ruvo/util/cpu.hpp"

namespace ruvo::util {

int available_logical_cores() {
  int count = static_cast<int>(std::thread::hardware_concurrency());
  if (count <= 0) count = 1;
  return std::min(count, kMaxLogicalCores);
}

}  // namespace ruvo::util
