/*
 * Controls the application from start to exit: sign-in, home screen, tray, window closing and
 * news. startUp() loads stored credentials, posts them and, when they are accepted, opens the home
 * controller; signIn() does the same with typed values but stores them first. Callbacks from the
 * credential store, web service and dialogs hold a QPointer to the controller and return when it
 * is gone. The home pointer and the two dialog flags together decide whether the tray's Exit ends
 * the program at once or asks first.
 */
#include "ui/core/start_controller.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "ui/core/home_controller.hpp"
#include "ui/core/system_program.hpp"

namespace quorvex::ui {
namespace {

// Only a JSON true counts; a missing reply, a missing field, the text "true" or the number 1 is a
// refusal.
bool isAccepted(const std::optional<QJsonObject>& reply) {
  return reply && reply->contains("success") && reply->value("success").isBool() &&
         reply->value("success").toBool();
}

}  // namespace

StartController::StartController(AppContext& context, QObject* parent)
    : QObject(parent),
      context_(context),
      credentials_(context.preferences, context.credentialStore),
      news_(context, this) {
  newsTimer_.setInterval(context_.timings.newsInterval);
  connect(&newsTimer_, &QTimer::timeout, this, [this] { news_.check([] {}); });
  // Window and tray are optional, so each is connected only where it exists.
  if (context_.window) {
    connect(context_.window, &WindowControl::closeRequested, this, &StartController::handleWindowClose);
    connect(context_.window, &WindowControl::focused, this, &StartController::handleWindowFocus);
  }
  if (context_.tray) {
    connect(context_.tray, &TrayIcon::leftPressed, this, &StartController::handleTrayClick);
    connect(context_.tray, &TrayIcon::rightPressed, this, &StartController::handleTrayRightClick);
    connect(context_.tray, &TrayIcon::itemChosen, this, &StartController::handleTrayMenu);
  }
}

// The home controller is deleted here rather than left to the QObject parent, which would delete
// it only after this object's own members were destroyed.
StartController::~StartController() {
  newsTimer_.stop();
  if (home_) {
    home_->dispose();
    delete home_;
  }
}

// The order matters: handleTrayMenu() receives a position, so 0 is show, 1 the separator and 2
// exit.
const std::vector<TrayMenuItem>& StartController::trayMenu() {
  static const std::vector<TrayMenuItem> items{
      {"show", "Show Window", false}, {"", "", true}, {"exit", "Exit", false}};
  return items;
}

// A version such as "1.4.2+77" is kept as "1.4.2". The news timer starts without waiting for the
// sign-in.
void StartController::startUp() {
  // The product version up to its first "+".
  context_.session.appVersion = QCoreApplication::applicationVersion().section('+', 0, 0);
  if (context_.tray) {
    context_.tray->setIcon(QDir(context_.paths.assets).filePath("images/tray_icon.ico"));
    context_.tray->setMenu(trayMenu());
    context_.tray->setToolTip("Quorvex");
  }
  QPointer<StartController> self(this);
  autoSignIn([self] {
    if (self) self->context_.presenter->rebuildStart();
  });
  newsTimer_.start();
}

// Whatever the outcome (no stored credentials, no reply, refusal or success), the path ends in a
// news check that is handed done, as long as the controller still exists.
void StartController::autoSignIn(std::function<void()> done) {
  QPointer<StartController> self(this);
  credentials_.load([self, done = std::move(done)](const LoadedCredentials& loaded) {
    if (!self) return;
    const QString userName = loaded.userName;
    const QString apiKey = loaded.apiKey;
    self->context_.session.currentUserName = userName;
    self->context_.session.currentApiKey = apiKey;
    auto afterSignIn = [self, done] {
      if (!self) return;
      self->news_.check(done);
    };
    // An empty name or key means there is nothing to try, so neither overlay nor request is made.
    if (userName.isEmpty() || apiKey.isEmpty()) return afterSignIn();

    self->context_.presenter->showLoading();
    // The run-only flag is copied into the callback because the reply can arrive after the loaded
    // reference has ended.
    self->context_.webService->post(
        "/api/signin", {{"username", userName}, {"apikey", apiKey}},
        [self, afterSignIn, keyForThisRunOnly = loaded.keyForThisRunOnly](std::optional<QJsonObject> reply) {
          if (!self) return;
          self->context_.presenter->dismissLoading();
          if (!reply) {
            self->context_.presenter->showErrorNotice("Network Error");
          } else if (!isAccepted(reply)) {
            self->context_.presenter->showErrorNotice("Name or API Key Error");
          } else {
            self->openHome();
            // Opened after the home screen, so the dialog is not raised before the screen it
            // belongs over.
            if (keyForThisRunOnly) self->openKeyNotKeptDialog();
            if (self->context_.windowsPlatform) {
              // Plot disks never spin down, on mains or battery power.
              ProcessRunner* runner = self->context_.processes;
              const QString powercfg = systemProgram("powercfg.exe");
              // The battery setting follows when the first call reports back, whatever its exit
              // code. The callback holds the runner, not the controller.
              runner->run(powercfg, {"-x", "disk-timeout-ac", "0"}, [runner, powercfg](int) {
                runner->run(powercfg, {"-x", "disk-timeout-dc", "0"}, [](int) {});
              });
            }
          }
          afterSignIn();
        });
  });
}

void StartController::openKeyNotKeptDialog() {
  // A dialog, not a notice: the home screen's loading overlay would replace a
  // notice at once, and without a word the member would not know why the next
  // start asks for the key again.
  DialogSpec dialog;
  dialog.id = "keyNotKept";
  dialog.title = "The API key could not be saved";
  dialog.paragraphs = {{"The system's credential store did not take the API key that an earlier version "
                        "kept in its settings, and the settings no longer hold it."},
                       {"You stay signed in until Quorvex ends. Sign in again at the next start."}};
  dialog.buttons = {{"ok", "OK"}};
  QPointer<StartController> self(this);
  // The only button just closes the dialog, so its key is not looked at.
  dialog.onButton = [self](const QString&) {
    if (self) self->context_.presenter->closeDialog("keyNotKept");
  };
  context_.presenter->openDialog(dialog);
}

// The typed values enter the session before the request, and the reply handler stores them from
// there. A failed request or a refusal opens no home screen.
void StartController::signIn(const QString& userName, const QString& apiKey) {
  context_.presenter->showLoading();
  context_.session.currentUserName = userName;
  context_.session.currentApiKey = apiKey;
  QPointer<StartController> self(this);
  context_.webService->post(
      "/api/signin", {{"username", userName}, {"apikey", apiKey}},
      [self](std::optional<QJsonObject> reply) {
        if (!self) return;
        Presenter* presenter = self->context_.presenter;
        // No dismissLoading() is needed here, since a notice replaces the loading overlay.
        if (!reply) {
          presenter->showErrorNotice("Network Error");
        } else {
          presenter->dismissLoading();
          if (isAccepted(reply)) {
            // Sent before the credentials are stored, so the page can empty its fields even if
            // storing then fails.
            emit self->signInAccepted();
            self->credentials_.store(self->context_.session.currentUserName,
                                     self->context_.session.currentApiKey, [self](bool stored) {
                                       if (!self) return;
                                       if (!stored) {
                                         // Without stored credentials the member would sit
                                         // on this page with no word of why.
                                         self->context_.presenter->showErrorNotice(
                                             "The credentials could not be stored");
                                         return;
                                       }
                                       // Storing reports through a callback, and a home screen may
                                       // have opened by then; a second one would replace the
                                       // pointer to the first.
                                       if (!self->home_) self->openHome();
                                     });
          } else {
            presenter->showErrorNotice("Name or API Key Error\nDo NOT type your Email or Password.");
          }
        }
        presenter->rebuildStart();
      });
}

// The code is read from disk once and kept. If the file cannot be opened nothing happens, and the
// next click tries again.
void StartController::applyNow() {
  if (!inviteCode_) {
    QFile file(QDir(context_.paths.assets).filePath("assets/invitecode.txt"));
    if (!file.open(QIODevice::ReadOnly)) return;
    inviteCode_ = QString::fromUtf8(file.readAll());
  }
  context_.urls->open(context_.webService->pageUrl("/user/apikey?invite=" + *inviteCode_));
}

// home_ is set before the screen is shown. The queued call holds a guarded pointer because the
// home screen may be closed again before the event loop reaches it.
void StartController::openHome() {
  home_ = new HomeController(context_, this);
  context_.presenter->showHome(home_);
  // The start sequence runs after the home screen's first frame.
  QPointer<HomeController> home(home_);
  QMetaObject::invokeMethod(
      this, [home] { if (home) home->initHome(); }, Qt::QueuedConnection);
}

void StartController::closeHome() {
  if (!home_) return;
  HomeController* home = home_;
  // Cleared first, so code called during the teardown already sees no home screen and a nested
  // closeHome() returns at once.
  home_ = nullptr;
  context_.presenter->closeHome();
  home->dispose();
  // Deferred deletion lets a call still running inside the home controller, such as a sign-out,
  // return before the object goes.
  home->deleteLater();
}

void StartController::handleWindowFocus() { context_.presenter->rebuildStart(); }

// Closing the window never ends the program here. It is put away at once if the member has
// switched the notice off or no tray is available; otherwise the notice opens and its button puts
// the window away.
void StartController::handleWindowClose() {
  const bool trayShown = context_.tray && context_.tray->isAvailable();
  if (context_.preferences->boolValue("showMinimized", false) || !trayShown) {
    // Without a tray the notice would promise an icon that is not there.
    if (context_.window->isVisible()) putWindowAway();
    return;
  }
  // A further click on the close button while the notice is open must not open it twice.
  if (trayNoticeShowing_) return;
  trayNoticeShowing_ = true;
  openTrayNotice();
}

void StartController::openTrayNotice() {
  DialogSpec dialog;
  dialog.id = "trayNotice";
  dialog.title = "This app will be minimized to the system tray.";
  dialog.image = "images/minimal.png";
  dialog.paragraphs = {{"Click the icon in the tray to restore the main window."}};
  dialog.buttons = {{"never", "Never Show Again"}, {"ok", "OK"}};
  QPointer<StartController> self(this);
  // Both buttons close the notice and put the window away; "never" also stores the preference that
  // handleWindowClose() reads, so later closes skip the notice.
  dialog.onButton = [self](const QString& key) {
    if (!self) return;
    self->trayNoticeShowing_ = false;
    self->context_.presenter->closeDialog("trayNotice");
    if (key == "never") self->context_.preferences->setValue("showMinimized", true);
    if (self->context_.window->isVisible()) self->putWindowAway();
  };
  context_.presenter->openDialog(dialog);
}

void StartController::putWindowAway() {
  if (context_.tray && context_.tray->isAvailable()) {
    context_.window->hide();
    return;
  }
  context_.window->minimize();
  context_.presenter->showNotice("There is no system tray: the window was minimized instead.");
}

// A hidden window is shown first. One that already has the focus is only redrawn, any other is
// given the focus.
void StartController::bringWindowUp() {
  WindowControl* window = context_.window;
  if (!window->isVisible()) window->show();
  if (window->isFocused()) {
    window->redraw();
  } else {
    window->focus();
  }
}

void StartController::handleTrayClick() { bringWindowUp(); }

void StartController::handleTrayRightClick() {
  if (context_.tray) context_.tray->popUpMenu();
}

// True while the start screen has neither the home screen nor one of the two tracked dialogs above
// it.
bool StartController::isCurrentRoute() const {
  return !home_ && !trayNoticeShowing_ && !exitDialogShowing_;
}

void StartController::handleTrayMenu(int itemNumber) {
  const auto& items = trayMenu();
  // Positions outside the menu are dropped before the index is used; the separator has an empty
  // key and matches neither branch.
  if (itemNumber < 0 || itemNumber >= static_cast<int>(items.size())) return;
  const QString& key = items[static_cast<std::size_t>(itemNumber)].key;
  if (key == "show") {
    bringWindowUp();
  } else if (key == "exit") {
    // On the bare start screen the exit needs no question.
    if (isCurrentRoute()) {
      exitApplication();
      return;
    }
    // The window may be hidden in the tray, where the question would not be seen.
    bringWindowUp();
    if (exitDialogShowing_) {
      // Another dialog (a forced update) may have come up over it since.
      context_.presenter->raiseDialog("exit");
      return;
    }
    exitDialogShowing_ = true;
    context_.presenter->dismissLoading();
    openExitDialog();
  }
}

void StartController::openExitDialog() {
  DialogSpec dialog;
  dialog.id = "exit";
  dialog.title = "Exit Application?";
  dialog.paragraphs = {{"You won't get any crystals while the planets are offline."},
                       {"All the tasks will be terminated."}};
  dialog.buttons = {{"cancel", "Cancel"}, {"ok", "OK"}};
  QPointer<StartController> self(this);
  // Cancel clears the flag so that the question can be asked again. OK leaves flag and dialog as
  // they are, because the program is ending.
  dialog.onButton = [self](const QString& key) {
    if (!self) return;
    if (key == "ok") {
      self->exitApplication();
      return;
    }
    self->exitDialogShowing_ = false;
    self->context_.presenter->closeDialog("exit");
  };
  context_.presenter->openDialog(dialog);
}

void StartController::handleSecondInstance(const QStringList& arguments) {
  // An explicit --exit skips the question even when the home screen is open.
  if (arguments.contains("--exit")) {
    exitApplication();
    return;
  }
  qInfo("quorvex: another start brought the window to the front");
  context_.window->show();
  context_.window->focus();
}

// Removes the tray icon and stops the news timer, then kills the tracked processes before the
// program ends. killAll() also marks the exit, which keeps the supervisor from restarting a
// service that has just been killed.
void StartController::exitApplication() {
  if (context_.tray) context_.tray->remove();
  newsTimer_.stop();
  if (context_.windowsPlatform) {
    // Every service process of the program's file name, plot makers included.
    context_.services.killAll(*context_.processes);
    // The callback holds the context instead of the controller, so the exit does not depend on
    // this object still existing. It runs for any taskkill exit code, including the one for
    // finding no such process.
    AppContext* context = &context_;
    context_.processes->run(
        systemProgram("taskkill.exe"), {"/F", "/IM", QFileInfo(context_.paths.daemonProgram).fileName()},
        [context](int) { context->lifecycle->exitProcess(0); });
    return;
  }
  context_.services.killAll(*context_.processes);
  context_.lifecycle->exitProcess(0);
}

}  // namespace quorvex::ui
