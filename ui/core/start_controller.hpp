#pragma once
// The start screen's controller: the product's life on the desktop. It signs
// the member in (by hand and automatically), opens and closes the home
// screen, owns the tray icon and its menu, reacts to the window's close
// button, asks for news every hour and runs the exit. Lives for the whole run.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "ui/core/app_context.hpp"
#include "ui/core/credentials.hpp"
#include "ui/core/home_controller.hpp"
#include "ui/core/news_checker.hpp"

namespace quorvex::ui {

class StartController : public QObject {
  Q_OBJECT
 public:
  explicit StartController(AppContext& context, QObject* parent = nullptr);
  ~StartController() override;

  // Once, after the first frame: version, tray, automatic sign-in, news timer.
  void startUp();
  // "Sign In" with the two fields as typed.
  void signIn(const QString& userName, const QString& apiKey);
  // "Apply Now": the invitation page with the code from assets/invitecode.txt.
  void applyNow();

  void handleWindowClose();
  void handleWindowFocus();
  void handleTrayClick();
  void handleTrayRightClick();
  void handleTrayMenu(int itemNumber);
  // A later start's arguments: "--exit" ends the product, else the window
  // comes to the front.
  void handleSecondInstance(const QStringList& arguments);
  void exitApplication();

  // The route "home", or null while nobody is signed in.
  HomeController* home() const { return home_; }
  // Closes "home" (sign-out, rejected credentials); the start screen shows.
  void closeHome();

  bool exitDialogShowing() const { return exitDialogShowing_; }
  bool trayNoticeShowing() const { return trayNoticeShowing_; }
  Credentials& credentials() { return credentials_; }

  static const std::vector<TrayMenuItem>& trayMenu();

 signals:
  // A sign-in succeeded: the page empties its fields.
  void signInAccepted();

 private:
  void autoSignIn(std::function<void()> done);
  void openHome();
  void bringWindowUp();
  void openExitDialog();
  void openTrayNotice();
  // Tells the member that the key moved from an earlier release's preference
  // is kept for this run only.
  void openKeyNotKeptDialog();
  // Hides the window in the tray, or minimises it where no tray could bring it back.
  void putWindowAway();
  bool isCurrentRoute() const;

  AppContext& context_;
  Credentials credentials_;
  NewsChecker news_;
  QTimer newsTimer_;
  QPointer<HomeController> home_;
  bool exitDialogShowing_ = false;
  bool trayNoticeShowing_ = false;
  std::optional<QString> inviteCode_;
};

}  // namespace quorvex::ui
