/*
 * Converts epoch seconds with localtime_s, whose nonzero result means failure.
 */
#include "ruvo/util/local_time.hpp"

namespace ruvo::util {

std::tm local_time(std::time_t seconds) {
  std::tm local{};
  if (::localtime_s(&local, &seconds) != 0) return std::tm{};
  return local;
}

}  // namespace ruvo::util
