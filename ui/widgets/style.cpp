#include "ui/widgets/style.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quorvex::ui::style {

QLabel* text(const QString& content, int pointSize, bool bold, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  QFont font = label->font();
  font.setPointSize(pointSize);
  font.setBold(bold);
  label->setFont(font);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QFrame* box(const QString& title, QVBoxLayout** content, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName("box");
  frame->setStyleSheet("QFrame#box { background: white; border-radius: 12px; }");
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);
  if (!title.isEmpty()) layout->addWidget(text(title, 13, true));
  *content = layout;
  return frame;
}

QPixmap icon(const QString& role, const QColor& colour, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour, size / 10.0 + 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  const QRectF r(size * 0.15, size * 0.15, size * 0.7, size * 0.7);
  if (role == "planet" || role == "explore") {
    painter.drawEllipse(r.adjusted(size * 0.1, size * 0.1, -size * 0.1, -size * 0.1));
    painter.drawEllipse(QRectF(r.left(), r.center().y() - size * 0.1, r.width(), size * 0.2));
  } else if (role == "event" || role == "info") {
    QPainterPath triangle;
    triangle.moveTo(r.center().x(), r.top());
    triangle.lineTo(r.right(), r.bottom());
    triangle.lineTo(r.left(), r.bottom());
    triangle.closeSubpath();
    painter.drawPath(triangle);
    painter.drawLine(QPointF(r.center().x(), r.top() + size * 0.25), QPointF(r.center().x(), r.bottom() - size * 0.2));
  } else if (role == "crystal") {
    QPainterPath gem;
    gem.moveTo(r.center().x(), r.bottom());
    gem.lineTo(r.left(), r.top() + size * 0.2);
    gem.lineTo(r.left() + size * 0.15, r.top());
    gem.lineTo(r.right() - size * 0.15, r.top());
    gem.lineTo(r.right(), r.top() + size * 0.2);
    gem.closeSubpath();
    painter.drawPath(gem);
  } else if (role == "people") {
    painter.drawEllipse(QRectF(r.center().x() - size * 0.12, r.top(), size * 0.24, size * 0.24));
    painter.drawArc(QRectF(r.left(), r.center().y(), r.width(), r.height()), 0, 180 * 16);
  } else if (role == "space" || role == "disk") {
    painter.drawRoundedRect(r, size * 0.1, size * 0.1);
    painter.drawEllipse(QPointF(r.right() - size * 0.15, r.bottom() - size * 0.15), size * 0.04, size * 0.04);
    if (role == "disk") painter.drawLine(QPointF(r.left() + size * 0.1, r.center().y()), QPointF(r.right() - size * 0.1, r.center().y()));
  } else if (role == "dashboard") {
    painter.drawRect(QRectF(r.left(), r.top(), r.width() * 0.45, r.height() * 0.45));
    painter.drawRect(QRectF(r.center().x() + size * 0.03, r.top(), r.width() * 0.45, r.height() * 0.45));
    painter.drawRect(QRectF(r.left(), r.center().y() + size * 0.03, r.width(), r.height() * 0.45));
  } else if (role == "settings") {
    painter.drawEllipse(r.adjusted(size * 0.15, size * 0.15, -size * 0.15, -size * 0.15));
    for (int i = 0; i < 8; ++i) {
      painter.save();
      painter.translate(r.center());
      painter.rotate(i * 45);
      painter.drawLine(QPointF(0, -r.height() / 2), QPointF(0, -r.height() / 2 + size * 0.12));
      painter.restore();
    }
  } else if (role == "folder") {
    QPainterPath folder;
    folder.moveTo(r.left(), r.bottom());
    folder.lineTo(r.left(), r.top() + size * 0.1);
    folder.lineTo(r.left() + size * 0.25, r.top() + size * 0.1);
    folder.lineTo(r.left() + size * 0.32, r.top() + size * 0.2);
    folder.lineTo(r.right(), r.top() + size * 0.2);
    folder.lineTo(r.right(), r.bottom());
    folder.closeSubpath();
    painter.drawPath(folder);
  } else if (role == "remove" || role == "error") {
    painter.drawLine(r.topLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomLeft());
    if (role == "error") painter.drawEllipse(r.adjusted(-size * 0.05, -size * 0.05, size * 0.05, size * 0.05));
  } else if (role == "done") {
    painter.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.center().x() - size * 0.05, r.bottom()));
    painter.drawLine(QPointF(r.center().x() - size * 0.05, r.bottom()), r.topRight());
  } else {
    painter.drawEllipse(r);
  }
  return pixmap;
}

}  // namespace quorvex::ui::style
