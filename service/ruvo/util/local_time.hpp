#pragma once
// The calendar fields of a moment in the machine's local time zone, thread-safe
// (localtime_r on POSIX, localtime_s on Windows).

#include <ctime>

namespace ruvo::util {

// Local time of `seconds` since the epoch; all fields zero when it cannot be
// represented.
std::tm local_time(std::time_t seconds);

}  // namespace ruvo::util
