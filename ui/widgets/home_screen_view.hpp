#pragma once
// The home screen: a side menu ("Dashboard", "Explore", "Settings") beside the
// page area. Every page scrolls and redraws from the controller on each of its
// changes (a rebuild). The side menu shows icons only below 600 wide; the
// dashboard's summary stands below the cards below 850 wide.

#include <QPointer>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quorvex::ui {

struct AppContext;
class HomeController;
class ToggleSwitch;

class HomeScreenView final : public QWidget {
  Q_OBJECT
 public:
  HomeScreenView(AppContext& context, HomeController* home, QWidget* parent = nullptr);

  void rebuild();
  int shownPage() const;
  bool compactMenu() const { return compact_; }
  static bool isNarrowWindow(int width) { return width < 850; }

  // For tests.
  QWidget* dashboardPage() const { return dashboard_; }
  QWidget* explorePage() const { return explore_; }
  QWidget* settingsPage() const { return settings_; }
  QLineEdit* temporaryField() const { return temporary_; }
  QComboBox* destinationField() const { return destination_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* makeMenu();
  QWidget* scrolling(QWidget* content);
  void buildDashboard();
  void buildExplore();
  void buildExploreLists();
  void buildSettings();
  void showPage(int page);
  void openLink(bool explorePage, const QString& webPath);

  AppContext& context_;
  QPointer<HomeController> home_;
  QWidget* menu_ = nullptr;
  std::vector<QPushButton*> menuButtons_;
  QStackedWidget* pages_ = nullptr;
  QWidget* dashboard_ = nullptr;
  QVBoxLayout* dashboardLayout_ = nullptr;
  QWidget* explore_ = nullptr;
  QLineEdit* temporary_ = nullptr;
  QLabel* temporaryError_ = nullptr;
  QComboBox* destination_ = nullptr;
  QLabel* destinationError_ = nullptr;
  QVBoxLayout* tasksLayout_ = nullptr;
  QVBoxLayout* foldersLayout_ = nullptr;
  QLabel* localCount_ = nullptr;
  QWidget* settings_ = nullptr;
  ToggleSwitch* launch_ = nullptr;
  QLabel* version_ = nullptr;
  bool compact_ = false;
  bool narrow_ = false;
};

}  // namespace quorvex::ui
