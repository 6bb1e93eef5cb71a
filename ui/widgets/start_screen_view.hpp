#pragma once
// The start screen: the sign-in page beside the banner. Up to 730 logical
// pixels wide the banner (40 % of the height) stands above the page; wider,
// the page takes the left half and the banner the right.

#include <QWidget>

class QBoxLayout;
class QLineEdit;
class QPushButton;

namespace quorvex::ui {

class StartController;

class StartScreenView final : public QWidget {
  Q_OBJECT
 public:
  StartScreenView(const QString& assets, QWidget* parent = nullptr);

  // The controller must outlive the view.
  void attach(StartController* start);
  void rebuild();

  bool narrowLayout() const { return narrow_; }
  QLineEdit* nameField() const { return name_; }
  QLineEdit* apiKeyField() const { return apiKey_; }
  QPushButton* signInButton() const { return signIn_; }
  QPushButton* applyNowButton() const { return applyNow_; }

  static bool isNarrow(int width) { return width <= 730; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applyLayout();

  QBoxLayout* layout_;
  QWidget* page_;
  QWidget* pageArea_;
  QWidget* banner_;
  QLineEdit* name_;
  QLineEdit* apiKey_;
  QPushButton* signIn_;
  QPushButton* applyNow_;
  bool narrow_ = false;
};

}  // namespace quorvex::ui
