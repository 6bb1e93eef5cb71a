/*
 * Runs the signed-in session. initHome() prepares start at log-in and the folders, then sends the
 * first status refresh; once that ends, a timer repeats it. applyStatus() turns a reply into a
 * sign-out, a new service target, dashboard values or an update offer. Changes in the folders,
 * tasks and update offer arrive as signals and leave as changed(). Replies can come after
 * dispose() or after deletion, hence the QPointers and the disposed_ tests.
 */
#include "ui/core/home_controller.hpp"

#include <QCoreApplication>
#include <QPointer>

#include "ui/core/json_text.hpp"
#include "ui/core/plot_space.hpp"
#include "ui/core/start_controller.hpp"

namespace quorvex::ui {

// Qt deletes the controller with its parent `start`. Members are initialised in declaration order,
// so folders_ must stay declared before tasks_, which is built on it.
HomeController::HomeController(AppContext& context, StartController* start)
    : QObject(start),
      context_(context),
      start_(start),
      folders_(context, this),
      tasks_(context, folders_, this),
      service_(context, this),
      update_(context, this) {
  statusTimer_.setInterval(context_.timings.statusInterval);
  connect(&statusTimer_, &QTimer::timeout, this, [this] { refreshStatus(false); });
  connect(&folders_, &PlotFolders::changed, this, &HomeController::rebuild);
  connect(&tasks_, &PlotTasks::changed, this, &HomeController::rebuild);
  connect(&tasks_, &PlotTasks::taskSucceeded, this, &HomeController::openAnotherTaskDialog);
  connect(&update_, &UpdateOffer::changed, this, &HomeController::rebuild);
  connect(&update_, &UpdateOffer::bringWindowForward, this, [this] {
    if (!context_.window) return;
    if (!context_.window->isVisible()) context_.window->show();
    if (!context_.window->isFocused()) context_.window->focus();
  });
}

HomeController::~HomeController() { dispose(); }

// Signals that arrive once disposed_ is set, for example while dispose() stops the tasks, go no
// further.
void HomeController::rebuild() {
  if (!disposed_) emit changed();
}

void HomeController::openPage(int page) {
  if (page == page_) return;
  page_ = page;
  emit pageChanged(page);
}

void HomeController::initHome() {
  if (disposed_) return;
  context_.presenter->showLoading();
  bool first = true;
  try {
    context_.autostart->setup(QCoreApplication::applicationName(), context_.paths.programPath);
    first = context_.preferences->boolValue("isFirst", true);
    if (first) {
      context_.preferences->setValue("isFirst", false);
      launchAtStartup_ = true;
      context_.autostart->setEnabled(true);
    } else {
      launchAtStartup_ = context_.autostart->isEnabled();
    }
  } catch (const std::exception& error) {
    // The later steps run all the same.
    qWarning("home: start at log-in: %s", error.what());
  }
  if (const auto last = context_.preferences->text("lastTempPath")) folders_.setTemporaryFolder(*last);
  folders_.readPlotFolders();
  folders_.countLocalPlanets();
  // Started without waiting: it runs while the first status refresh is under way.
  QPointer<HomeController> self(this);
  // Queued, so it runs from the event loop after initHome() has returned; the controller may be
  // gone or disposed by then.
  QMetaObject::invokeMethod(
      this, [self] { if (self && !self->disposed_) self->folders_.ensureDefaultFolders(); },
      Qt::QueuedConnection);
  if (disposed_) return;
  rebuild();
  // The timer starts only in this callback, so no periodic refresh overlaps the first one.
  refreshStatus(true, [self, first] {
    if (!self || self->disposed_) return;
    self->context_.presenter->dismissLoading();
    if (first && !self->folders_.temporaryFolder().isEmpty() && self->folders_.destinationFolder()) {
      self->openFirstTaskDialog();
    }
    self->statusTimer_.start();
  });
}

// disposed_ is set first: a second call, such as the destructor's, then returns at once, and
// rebuild() stays silent during the steps below.
void HomeController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  update_.setShown(false);
  statusTimer_.stop();
  tasks_.stopAll();
  service_.stop();
}

void HomeController::refreshStatus(bool dismissOverlay, std::function<void()> done) {
  // Calling an empty std::function throws, so a missing callback becomes a no-op.
  if (!done) done = [] {};
  std::vector<Volume> volumes;
  try {
    volumes = context_.disks->volumes();
  } catch (const std::exception&) {
    done();
    return;
  }
  const long long capacity = plotCapacity(volumes);
  // Read at sending time and carried to the reply, so a later change of the preference does not
  // affect this refresh.
  const QString skip = context_.preferences->text("skip").value_or(QString());
  const Session& session = context_.session;
  QPointer<HomeController> self(this);
  context_.webService->post(
      "/api/update",
      {{"version", session.appVersion},
       {"ext", "exe"},
       {"username", session.currentUserName},
       {"apikey", session.currentApiKey},
       {"space", QString::number(capacity)}},
      [self, skip, dismissOverlay, done](std::optional<QJsonObject> reply) {
        if (self && reply) self->applyStatus(*reply, skip, dismissOverlay);
        // Runs without a reply and even when the controller is gone, so callbacks must guard what
        // they touch.
        done();
      });
}

void HomeController::applyStatus(const QJsonObject& reply, const QString& skip, bool dismissOverlay) {
  // A missing "success" counts as accepted; when present it must be the JSON value true, so false,
  // null and the text "true" reject. The test stands before the one of disposed_, so a late
  // rejection still clears the stored credentials.
  if (reply.contains("success") && !(reply.value("success").isBool() && reply.value("success").toBool())) {
    rejectCredentials();
    return;
  }
  if (disposed_) return;
  // A reply that names no server leaves the service as it is: a harvester
  // started against "null" could only fail.
  const QJsonValue ipValue = reply.value("serverIP");
  const QJsonValue portValue = reply.value("serverPort");
  const bool named = !ipValue.isUndefined() && !ipValue.isNull() && !portValue.isUndefined() &&
                     !portValue.isNull();
  const QString ip = jsonText(ipValue);
  const QString port = jsonText(portValue);
  // Compared as text, so 8444 and "8444" are the same port, and a refresh that names the same
  // server leaves the service alone.
  if (named && (ip != serverIP_ || port != serverPort_)) {
    serverIP_ = ip;
    serverPort_ = port;
    service_.setTarget({ip, port, context_.session.currentUserName, context_.session.currentApiKey});
  }
  if (reply.contains("data") && reply.value("data").isObject()) {
    const QJsonObject data = reply.value("data").toObject();
    // The keys pair with the cards by position and must follow DashboardModel's order: "crystal"
    // fills cards[2].
    const char* cardKeys[] = {"count", "eventcount", "crystal", "invitee"};
    for (std::size_t i = 0; i < 4; ++i) context_.dashboard.cards[i].value = jsonText(data.value(cardKeys[i]));
    const char* sourceKeys[] = {"moreonline", "morepeople", "morespace", "addspace"};
    for (std::size_t i = 0; i < 4; ++i) {
      const QJsonValue value = data.value(sourceKeys[i]);
      // Ends the whole method, not just the loop: with a text in "morepeople", sources[0] is new,
      // the other three keep their old values, and neither rebuild() nor the offer runs.
      if (!value.isDouble()) return;
      context_.dashboard.sources[i].value = value.toDouble();
    }
  }
  rebuild();
  if (!update_.active() && reply.value("update").isBool() && reply.value("update").toBool()) {
    update_.offer(reply, skip, dismissOverlay);
  }
}

// Closing home may end this controller, so the callback works from locals only. The notice appears
// only if home was shown when the rejection came and is still open after the clearing.
void HomeController::rejectCredentials() {
  QPointer<StartController> start(start_);
  const bool wasShown = !disposed_;
  AppContext* context = &context_;
  start_->credentials().clear([start, wasShown, context] {
    if (!start || !wasShown || !start->home()) return;
    start->closeHome();
    context->presenter->showErrorNotice("Invalid Credentials");
  });
}

void HomeController::signOut() {
  QPointer<StartController> start(start_);
  // Home may have closed while the credentials were being cleared, so it is looked up again.
  start_->credentials().clear([start] {
    if (start && start->home()) start->closeHome();
  });
}

void HomeController::checkUpdate() {
  context_.presenter->showLoading();
  // Must come before refreshStatus(), which reads "skip" when it sends.
  context_.preferences->setValue("skip", QString());
  AppContext* context = &context_;
  refreshStatus(true, [context] { context->presenter->dismissLoading(); });
}

void HomeController::setLaunchAtStartup(bool on) {
  launchAtStartup_ = on;
  try {
    context_.autostart->setEnabled(on);
  } catch (const std::exception&) {
    return;
  }
  rebuild();
}

void HomeController::openFirstTaskDialog() {
  if (firstTaskDialogShowing_) return;
  firstTaskDialogShowing_ = true;
  DialogSpec dialog;
  dialog.id = "firstTask";
  dialog.title = "Start to Explore New Planets?";
  dialog.paragraphs = {{"It seems everything goes well."}};
  dialog.buttons = {{"cancel", "Cancel"}, {"ok", "OK"}};
  dialog.closeOnOutsideClick = true;
  QPointer<HomeController> self(this);
  dialog.onButton = [self](const QString& key) {
    if (!self) return;
    // "" is the click beside the dialog.
    if (key == "ok") self->openPage(kExplore);
    self->firstTaskDialogShowing_ = false;
    self->context_.presenter->closeDialog("firstTask");
    if (key == "ok" && !self->disposed_) self->tasks_.startPlotTask();
  };
  context_.presenter->openDialog(dialog);
}

void HomeController::openAnotherTaskDialog() {
  if (disposed_ || anotherTaskDialogShowing_) return;
  // Stays set while the dialog is open, also after "OK", so further successes do not open it a
  // second time.
  anotherTaskDialogShowing_ = true;
  DialogSpec dialog;
  dialog.id = "anotherTask";
  dialog.title = "Explore Another Planet?";
  dialog.paragraphs = {{"The last task has been finished successfully."}};
  dialog.buttons = {{"cancel", "Cancel"}, {"ok", "OK"}};
  dialog.closeOnOutsideClick = true;
  QPointer<HomeController> self(this);
  dialog.onButton = [self](const QString& key) {
    if (!self) return;
    if (key == "ok") {
      // The dialog stays open after "OK".
      if (!self->disposed_) self->tasks_.startPlotTask();
      return;
    }
    self->anotherTaskDialogShowing_ = false;
    self->context_.presenter->closeDialog("anotherTask");
  };
  context_.presenter->openDialog(dialog);
}

}  // namespace quorvex::ui
