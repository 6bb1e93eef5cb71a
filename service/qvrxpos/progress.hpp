#pragma once
// The plotter's progress lines on its output stream, flushed per line:
// "ID: <plot id hex>" once, then "Progress update: <fraction>" whenever the
// fraction has grown by at least a step since the last line, ending with 1.
// Any thread may call: calls are serialised, and a fraction below the last
// one reported is dropped, so the lines only ever go up.

#include <mutex>
#include <ostream>
#include <string>

namespace qvrxpos {

class Progress {
 public:
  explicit Progress(std::ostream& out, double step = 0.01) : out_(out), step_(step) {}

  void id(const std::string& hex);
  // Reports `fraction` (clamped to [0, 1]) if it moved on by a step, or is 1.
  void update(double fraction);

 private:
  std::mutex mutex_;
  std::ostream& out_;
  double step_;
  double last_ = -1;
};

}  // namespace qvrxpos
