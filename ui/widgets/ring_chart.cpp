/*
 * Paints a ring whose slices grow to their full size when new values come in. setSections stores
 * the sections and starts an animation that drives shown_ from 0 to 1, and each step asks for a
 * repaint. paintEvent takes the final shapes from the static layout and scales them by shown_, so
 * layout can be checked without a widget.
 */
#include "ui/widgets/ring_chart.hpp"

#include <QPainter>
#include <QPainterPath>

#include "ui/core/json_text.hpp"

namespace quorvex::ui {

RingChart::RingChart(QWidget* parent) : QWidget(parent) {
  // The largest thickness is 30, so a full ring reaches a radius of 70 + 30 = 100, just half this
  // height.
  setFixedHeight(200);
  animation_.setDuration(150);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    shown_ = value.toDouble();
    update();
  });
}

// Only values are compared. A change of colour alone repaints at once without running the
// animation again.
void RingChart::setSections(const std::vector<Section>& sections) {
  bool same = sections.size() == sections_.size();
  for (std::size_t i = 0; same && i < sections.size(); ++i) same = sections[i].value == sections_[i].value;
  sections_ = sections;
  if (!same) animation_.start();
  update();
}

// Values 2, 0 and 6 total 8: the first gives a sweep of 90 and thickness 7.5, the last starts at
// 90 with 270 and 22.5.
std::vector<RingChart::Geometry> RingChart::layout(const std::vector<Section>& sections) {
  double total = 0;
  for (const Section& section : sections) total += section.value;
  std::vector<Geometry> result;
  if (total <= 0) return result;
  double start = 0;
  for (const Section& section : sections) {
    if (section.value <= 0) continue;
    const double share = section.value / total;
    result.push_back({start, share * 360.0, 30.0 * share, section.colour});
    start += share * 360.0;
  }
  return result;
}

void RingChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(width() / 2.0, height() / 2.0);
  constexpr double hole = 70.0;
  double total = 0;
  for (const Section& section : sections_) total += section.value;
  for (const Geometry& g : layout(sections_)) {
    const double outer = hole + g.thickness * shown_;
    QPainterPath path;
    // Qt counts angles counter-clockwise from three o'clock.
    const double qtStart = 90.0 - g.startDegrees;
    // Negative because the ring runs clockwise.
    const double qtSweep = -g.sweepDegrees * shown_;
    const QRectF outerRect(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer);
    const QRectF innerRect(centre.x() - hole, centre.y() - hole, 2 * hole, 2 * hole);
    path.arcMoveTo(outerRect, qtStart);
    path.arcTo(outerRect, qtStart, qtSweep);
    // The inner arc runs backwards from where the outer one ended, so closing the path gives a
    // ring slice.
    path.arcTo(innerRect, qtStart + qtSweep, -qtSweep);
    path.closeSubpath();
    painter.fillPath(path, g.colour);
  }
  QFont font = painter.font();
  font.setPointSize(16);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(QRectF(centre.x() - hole, centre.y() - 20, 2 * hole, 40), Qt::AlignCenter, decimalText(total));
}

}  // namespace quorvex::ui
