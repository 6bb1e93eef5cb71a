#pragma once
// The wall clock of the plot files: seconds since the Unix epoch as a real
// number. Components take one as a setting so tests can move time by hand;
// a clock must be callable from any thread.

#include <chrono>
#include <functional>

namespace ruvo::plotting {

using WallClock = std::function<double()>;

inline double system_wall_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace ruvo::plotting
