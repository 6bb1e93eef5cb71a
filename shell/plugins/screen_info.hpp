#pragma once
// Plugin 2: screen information.

#include <QPoint>
#include <QRect>

#include "shell/plugins/plugin.hpp"

namespace quorvex::shell {

class ScreenInfo : public Plugin {
 public:
  static constexpr const char* kName = "screen_retriever";
  const char* name() const override { return kName; }

  // Visible area of the primary display in logical pixels (without task bars).
  virtual QRect primaryVisibleArea() const = 0;
  // Dots per inch of the display nearest to a point in logical pixels.
  virtual double dpiAt(QPoint point) const = 0;
};

}  // namespace quorvex::shell
