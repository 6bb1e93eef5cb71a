/*
 * Builds the labels, boxes, icons, buttons and labelled fields that share one look, and computes
 * colour contrast. A button's look travels as a string: setButtonRole stores the role's name in a
 * property, and the selectors in appStyleSheet match on it. A labelled field likewise carries a
 * pointer to its label in a property, through which refreshFieldLabel finds the label whenever the
 * content changes.
 */
#include "ui/widgets/style.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <iterator>

namespace quorvex::ui::style {

// Wrapping is on by default, so a caller that needs a single line must turn it off. Plain text
// format makes markup characters in the content appear as typed. Without a parent, the label
// belongs to the caller until a layout adopts it.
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

// An empty title adds no row, so the content starts at the top margin. The content pointer is
// written unconditionally and must not be null; the layout it receives belongs to the frame.
QFrame* box(const QString& title, QVBoxLayout** content, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName("box");
  // The selector names the object because QLabel is a QFrame too: a bare QFrame rule would also
  // give the labels inside the box a white rounded background.
  frame->setStyleSheet("QFrame#box { background: white; border-radius: 12px; }");
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);
  if (!title.isEmpty()) layout->addWidget(text(title, 13, true));
  *content = layout;
  return frame;
}

// All shapes are fractions of the size, so an icon keeps its proportions at any scale. A role that
// no branch knows gets a plain circle.
QPixmap icon(const QString& role, const QColor& colour, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour, size / 10.0 + 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  // The margin of 15 % leaves room for the pen, which is centred on the outline: at size 24 the
  // square runs from 3.6 to 20.4 and the pen is 3.4 wide.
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
    // Angles count in sixteenths of a degree, so this is the upper half of an ellipse, the
    // shoulders. Its rectangle starts at the middle of the icon and reaches below it, but the half
    // drawn ends at r.bottom().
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
      // Saving and restoring keeps each turn independent; otherwise the translations and rotations
      // would add up from tooth to tooth.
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
  } else if (role == "clear") {
    // A waste bin: a finished task's row is cleared away.
    const qreal lid = r.top() + size * 0.12;
    painter.drawLine(QPointF(r.left(), lid), QPointF(r.right(), lid));
    painter.drawLine(QPointF(r.center().x() - size * 0.1, r.top()), QPointF(r.center().x() + size * 0.1, r.top()));
    QPainterPath bin;
    bin.moveTo(r.left() + size * 0.08, lid);
    bin.lineTo(r.left() + size * 0.14, r.bottom());
    bin.lineTo(r.right() - size * 0.14, r.bottom());
    bin.lineTo(r.right() - size * 0.08, lid);
    painter.drawPath(bin);
    painter.drawLine(QPointF(r.center().x(), lid + size * 0.14), QPointF(r.center().x(), r.bottom() - size * 0.12));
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

namespace {

// Indexed by the value of ButtonRole, so the order must match the enum, and each string must match
// a selector in appStyleSheet.
const char* const kRoleNames[] = {"primary", "secondary", "danger", "success", "link", "icon", "menu"};

}  // namespace

namespace {

// Undoes the sRGB gamma for each channel and weights the results, giving 0 for black and 1 for
// white. Alpha is ignored.
double relativeLuminance(const QColor& colour) {
  auto channel = [](double value) {
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

}  // namespace

// The order of the colours does not matter, as the lighter one goes on top. Black and white give
// 1.05 / 0.05 = 21, equal colours give 1.
double contrastRatio(const QColor& a, const QColor& b) {
  const double first = relativeLuminance(a);
  const double second = relativeLuminance(b);
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// A colour that already reaches the ratio comes back unchanged: the accent #6F42C1 on white has
// about 6.5. The green #4CAF50 has only about 2.8 there and is darkened until it reaches 4.5. The
// search goes only darker, so it suits light backgrounds; if no step is enough, it ends at black.
QColor readableOn(const QColor& colour, const QColor& background, double ratio) {
  QColor result = colour;
  // Lightness steps of 1/255 down to black, which reaches 4.5:1 on any light background.
  for (int lightness = colour.lightness(); lightness >= 0 && contrastRatio(result, background) < ratio; --lightness) {
    result = QColor::fromHsl(colour.hslHue(), colour.hslSaturation(), lightness);
  }
  return result;
}

QString roleName(ButtonRole role) { return kRoleNames[static_cast<int>(role)]; }

const QStringList& roleNames() {
  static const QStringList names(std::begin(kRoleNames), std::end(kRoleNames));
  return names;
}

// Selectors read the property when the button is polished, so set the role before the button is
// first shown.
void setButtonRole(QPushButton* button, ButtonRole role) {
  button->setProperty("buttonRole", roleName(role));
  button->setCursor(Qt::PointingHandCursor);
  if (role == ButtonRole::kLink || role == ButtonRole::kIcon || role == ButtonRole::kMenu) button->setFlat(true);
}

QPushButton* button(const QString& label, ButtonRole role, QWidget* parent) {
  auto* push = new QPushButton(label, parent);
  setButtonRole(push, role);
  return push;
}

// The rule order matters. The common rule comes first because the role rules are equally specific
// and win only by coming later, as with the link's smaller padding. Pressed follows hover for the
// same reason: a button under the mouse is in both states while pressed.
QString appStyleSheet() {
  return QStringLiteral(
      "QPushButton[buttonRole] { border-radius: 6px; padding: 7px 16px; }"
      "QPushButton[buttonRole=\"primary\"] { background: #6F42C1; color: white; border: none; }"
      "QPushButton[buttonRole=\"primary\"]:hover { background: #7E55CC; }"
      "QPushButton[buttonRole=\"primary\"]:pressed { background: #5A32A3; }"
      "QPushButton[buttonRole=\"secondary\"] { background: white; color: #6F42C1; border: 1px solid #6F42C1; }"
      "QPushButton[buttonRole=\"secondary\"]:hover { background: #F3EEFB; }"
      "QPushButton[buttonRole=\"secondary\"]:pressed { background: #E6DCF7; }"
      "QPushButton[buttonRole=\"danger\"] { background: #FF5252; color: white; border: none; }"
      "QPushButton[buttonRole=\"danger\"]:hover { background: #FF6B6B; }"
      "QPushButton[buttonRole=\"danger\"]:pressed { background: #E04848; }"
      "QPushButton[buttonRole=\"success\"] { background: #4CAF50; color: white; border: none; }"
      "QPushButton[buttonRole=\"success\"]:hover { background: #5CBF60; }"
      "QPushButton[buttonRole=\"success\"]:pressed { background: #43A047; }"
      "QPushButton[buttonRole=\"link\"] { background: transparent; color: #6F42C1; border: none;"
      " font-weight: bold; padding: 2px 4px; text-align: left; }"
      "QPushButton[buttonRole=\"link\"]:hover { text-decoration: underline; }"
      "QPushButton[buttonRole=\"icon\"] { background: transparent; border: none; border-radius: 16px; padding: 0; }"
      "QPushButton[buttonRole=\"icon\"]:hover { background: #EEEEEE; }"
      "QPushButton[buttonRole=\"icon\"]:pressed { background: #E0E0E0; }"
      "QPushButton[buttonRole=\"menu\"] { background: transparent; color: black; border: none;"
      " text-align: left; padding: 8px; }"
      "QPushButton[buttonRole=\"menu\"]:hover { background: #F5F5F5; }"
      "QPushButton[buttonRole=\"menu\"]:checked { background: #EDE7F6; color: #6F42C1; font-weight: bold; }"
      "QLabel#fieldLabel { color: #6F42C1; }");
}

namespace {

// Spaces count as content in a line edit. A combo box has none while its index is -1, that is,
// while nothing is chosen. Any other widget type counts as empty, so its label would stay hidden.
bool hasContent(const QWidget* field) {
  if (const auto* line = qobject_cast<const QLineEdit*>(field)) return !line->text().isEmpty();
  if (const auto* combo = qobject_cast<const QComboBox*>(field)) return combo->currentIndex() >= 0;
  return false;
}

QWidget* holdWithLabel(QWidget* field, const QString& labelText, QWidget* parent) {
  auto* holder = new QWidget(parent);
  holder->setObjectName("labelledField");
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  QLabel* label = text(labelText, 9, false, holder);
  label->setObjectName("fieldLabel");
  label->setWordWrap(false);
  // The label keeps its room while hidden, so the field does not jump.
  QSizePolicy policy = label->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  label->setSizePolicy(policy);
  column->addWidget(label);
  column->addWidget(field);
  // The property must be set before the refresh, which finds the label through it. A field that
  // already has content therefore shows its label at once.
  field->setProperty("fieldLabel", QVariant::fromValue<QObject*>(label));
  refreshFieldLabel(field);
  return holder;
}

}  // namespace

QWidget* labelledField(QLineEdit* field, const QString& label, QWidget* parent) {
  field->setPlaceholderText(label);
  QWidget* holder = holdWithLabel(field, label, parent);
  // textChanged also fires for changes made in code, so clearing the field hides the label again.
  // With the field as context, the connection ends when the field is destroyed.
  QObject::connect(field, &QLineEdit::textChanged, field, [field] { refreshFieldLabel(field); });
  return holder;
}

QWidget* labelledField(QComboBox* field, const QString& label, QWidget* parent) {
  field->setPlaceholderText(label);
  QWidget* holder = holdWithLabel(field, label, parent);
  QObject::connect(field, &QComboBox::currentIndexChanged, field, [field] { refreshFieldLabel(field); });
  return holder;
}

// A field without the property yields an invalid variant, which converts to a null pointer, and
// the cast passes null on. The field itself must not be null.
QLabel* fieldLabel(const QWidget* field) {
  return qobject_cast<QLabel*>(field->property("fieldLabel").value<QObject*>());
}

void refreshFieldLabel(QWidget* field) {
  if (QLabel* label = fieldLabel(field)) label->setVisible(hasContent(field));
}

// Measures the text wrapped at maxWidth and makes its widest line, plus 2 pixels, the minimum
// width. With a maxWidth of 300, a line of 180 gives 182, and one of 299 gives 300. A zero or
// negative maxWidth counts as 1. The result is not updated by itself, so call this again after
// changing the text or font.
void fitNoticeText(QLabel* label, int maxWidth) {
  const QRect natural = label->fontMetrics().boundingRect(QRect(0, 0, std::max(maxWidth, 1), 100000),
                                                          Qt::TextWordWrap, label->text());
  label->setMinimumWidth(std::min(natural.width() + 2, std::max(maxWidth, 1)));
}

}  // namespace quorvex::ui::style
