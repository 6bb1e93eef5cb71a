#pragma once
// How many logical processors the service may use.

namespace ruvo::util {

// The number of logical processors in the calling thread's processor
// affinity set (all processors of the machine where the platform has no
// affinity set), capped at 61. Asked anew at each call. A failed query:
// std::system_error.
int available_logical_cores();

// The cap applied to a processor count.
inline constexpr int kMaxLogicalCores = 61;

}  // namespace ruvo::util
