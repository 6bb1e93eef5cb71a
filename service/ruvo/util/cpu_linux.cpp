#include "ruvo/util/cpu.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sched.h>

namespace ruvo::util {

int available_logical_cores() {
  int count = 0;
  // The affinity mask must be large enough for the kernel's processor
  // count; grow it until the kernel accepts it.
  for (int size = 1024;; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) throw std::system_error(ENOMEM, std::generic_category(), "sched_getaffinity");
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      break;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL || size >= (1 << 20)) {
      throw std::system_error(error, std::generic_category(), "sched_getaffinity");
    }
  }
  return std::min(count, kMaxLogicalCores);
}

}  // namespace ruvo::util
