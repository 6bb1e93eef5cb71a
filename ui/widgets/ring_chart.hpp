#pragma once
// The ring chart of the crystal summary: one section per source with a value
// above 0, clockwise from the top, each sweeping its share of the total and
// 30 times its share thick, around a hole of radius 70 with the total in it.

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>
#include <vector>

namespace quorvex::ui {

class RingChart final : public QWidget {
  Q_OBJECT
 public:
  struct Section {
    double value;
    QColor colour;
  };
  struct Geometry {
    double startDegrees;  // clockwise from the top
    double sweepDegrees;
    double thickness;
    QColor colour;
  };

  explicit RingChart(QWidget* parent = nullptr);
  void setSections(const std::vector<Section>& sections);
  // The sections as drawn (after the animation); 0-valued sources have none.
  static std::vector<Geometry> layout(const std::vector<Section>& sections);
  QSize sizeHint() const override { return {260, 200}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<Section> sections_;
  QVariantAnimation animation_;
  double shown_ = 1.0;
};

}  // namespace quorvex::ui
