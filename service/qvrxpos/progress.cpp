/*
 * Writes both kinds of line under one mutex, so lines from different threads cannot interleave.
 */
#include "qvrxpos/progress.hpp"

#include <cstdio>

namespace qvrxpos {

void Progress::id(const std::string& hex) {
  const std::lock_guard lock(mutex_);
  out_ << "ID: " << hex << std::endl;
}

void Progress::update(double fraction) {
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  const std::lock_guard lock(mutex_);
  // A fraction of 1 skips the step test: after 0.995 it still prints, once.
  if (fraction < 1 && fraction - last_ < step_) return;
  if (fraction == last_) return;
  last_ = fraction;
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", fraction);
  out_ << "Progress update: " << (fraction >= 1 ? "1" : text) << std::endl;
}

}  // namespace qvrxpos
