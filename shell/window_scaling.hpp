#pragma once
// Scaling of the window's logical origin and size for a monitor's DPI.

#include <QRect>

namespace quorvex::shell {

// Physical geometry for a logical origin and size on a monitor of `dpi` dots
// per inch (96 is scale 1); each value truncated toward zero.
// 144 DPI: (10, 10) 1280 x 720 -> (15, 15) 1920 x 1080.
inline QRect scaledGeometry(QPoint origin, QSize size, double dpi) {
  const double scale = dpi / 96.0;
  return QRect(static_cast<int>(origin.x() * scale), static_cast<int>(origin.y() * scale),
               static_cast<int>(size.width() * scale), static_cast<int>(size.height() * scale));
}

}  // namespace quorvex::shell
