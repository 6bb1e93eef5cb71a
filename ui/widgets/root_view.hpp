#pragma once
// The root of the user interface inside the engine's view: the two routes
// (start screen, and "home" on top of it) under one overlay layer for the
// loading overlay, notices, the news card and the dialogs. It is the
// controllers' Presenter. GUI thread only.

#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "ui/core/presenter.hpp"
#include "ui/widgets/home_screen_view.hpp"

class QLabel;

namespace quorvex::ui {

struct AppContext;
class StartController;
class StartScreenView;


class RootView final : public QWidget, public Presenter {
  Q_OBJECT
 public:
  RootView(AppContext& context, QWidget* parent = nullptr);
  ~RootView() override;

  // Connects the start screen to its controller (which must outlive this view).
  void attach(StartController* start);

  void showLoading() override;
  void dismissLoading() override;
  void showErrorNotice(const QString& text) override;
  void showNotice(const QString& text) override;
  void showNewsCard(const QString& title, const QString& action, std::function<void()> onAction) override;
  void openDialog(const DialogSpec& dialog) override;
  void closeDialog(const QString& id) override;
  void raiseDialog(const QString& id) override;
  void showHome(HomeController* home) override;
  void closeHome() override;
  void rebuildStart() override;

  StartScreenView* startScreen() const { return start_; }
  HomeScreenView* homeScreen() const { return home_; }
  // The open dialog of an id, or null.
  QWidget* dialog(const QString& id) const;
  // Ids of the open dialogs from the bottom one to the top one.
  QStringList dialogStack() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutOverlays();
  void clearOverlay();
  int noticeTextWidth() const;

  AppContext& context_;
  QStackedWidget* routes_;
  StartScreenView* start_ = nullptr;
  QPointer<HomeScreenView> home_;
  // The loading overlay or a notice: one at a time.
  QWidget* mask_ = nullptr;
  QWidget* overlayCard_ = nullptr;
  QTimer overlayTimer_;
  QWidget* newsCard_ = nullptr;
  QTimer newsTimer_;
  struct OpenDialog {
    QString id;
    QWidget* mask;
    QWidget* card;
    bool closeOnOutsideClick;
    std::function<void(const QString&)> onButton;
  };
  // In the order they came up: the last one is on top and gets the clicks.
  std::vector<OpenDialog> dialogs_;
  std::vector<OpenDialog>::iterator findDialog(const QString& id);
  std::vector<OpenDialog>::const_iterator findDialog(const QString& id) const;
};

}  // namespace quorvex::ui
