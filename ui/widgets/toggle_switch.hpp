#pragma once
// An on/off switch: a rounded track with a knob that sits right when on. A
// checkable button, so it toggles by click and by the space key and reports
// QAbstractButton::toggled.

#include <QAbstractButton>

namespace quorvex::ui {

class ToggleSwitch final : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorvex::ui
