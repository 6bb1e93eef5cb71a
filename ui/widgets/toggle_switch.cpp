/*
 * Paints a checkable button as a switch, reading the track's colour and the knob's place from the
 * button's own state at each repaint.
 */
#include "ui/widgets/toggle_switch.hpp"

#include <QPainter>

#include "ui/widgets/style.hpp"

namespace quorvex::ui {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const { return {44, 24}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
  QColor trackColour = isChecked() ? style::kAccent : QColor(0xBD, 0xBD, 0xBD);
  if (!isEnabled()) trackColour.setAlpha(110);
  painter.setPen(hasFocus() ? QPen(style::kAccent.darker(140), 1.5) : Qt::NoPen);
  painter.setBrush(trackColour);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // The knob keeps 2 pixels of space at the edges: at the hinted 44x24 it is 20 wide, with its
  // left edge at 2 when off and at 22 when on.
  const qreal knob = height() - 4;
  const qreal left = isChecked() ? width() - knob - 2 : 2;
  painter.setPen(QPen(QColor(0, 0, 0, 40), 1));
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(left, 2, knob, knob));
}

}  // namespace quorvex::ui
