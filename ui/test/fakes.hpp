#pragma once
// Test doubles of the user interface's facilities, and helpers that run the
// event loop until something has happened.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "support/test_paths.hpp"
#include "support/web_service_double.hpp"
#include "ui/core/app_context.hpp"
#include "ui/core/home_controller.hpp"
#include "ui/core/qt_path.hpp"
#include "ui/core/start_controller.hpp"
#include "ui/platform/keychain_credential_store.hpp"
#include "ui/platform/network_web_client.hpp"
#include "ui/platform/qt_process_runner.hpp"

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace quorvex::ui::test {

// Runs the event loop until `done` holds or the time is up; the outcome of `done`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Waits, with the event loop running, for `count` requests to a path.
bool waitForRequests(const quorvex::test::WebServiceDouble& web, const std::string& path,
                     std::size_t count, int timeoutMs = 5000);
// Runs the event loop for a while.
void spin(int ms);

// Every message Qt prints (qWarning and the like) while it is alive. One at a time.
class QtMessageCapture {
 public:
  QtMessageCapture();
  ~QtMessageCapture();
  QtMessageCapture(const QtMessageCapture&) = delete;
  QtMessageCapture& operator=(const QtMessageCapture&) = delete;
  const QStringList& lines() const;

 private:
  QtMessageHandler previous_;
};

class MemoryPreferences final : public Preferences {
 public:
  std::optional<QVariant> value(const QString& key) const override;
  bool setValue(const QString& key, const QVariant& value) override;
  bool remove(const QString& key) override;
  std::map<QString, QVariant> values;
};

// A credential store that holds nothing and takes nothing (a locked or broken
// system store): reads find no entry, writes fail. Answers on the next turn
// of the event loop, as the real store does.
class RefusingCredentialStore final : public CredentialStore {
 public:
  void read(std::function<void(bool, std::optional<QString>)> done) override;
  void write(const QString& value, std::function<void(bool)> done) override;
  void remove(std::function<void(bool)> done) override;
};

// Starts the service program's processes for real; the system programs
// (powercfg, taskkill) are recorded and answered with exit code 0 on the next
// turn of the event loop, not run: taskkill would end every service process
// of the session, other test programs' stand-ins too.
class RecordingProcessRunner final : public ProcessRunner {
 public:
  struct Run {
    QString program;
    QStringList arguments;
  };
  explicit RecordingProcessRunner(std::chrono::milliseconds terminateGrace) : real_(terminateGrace) {}
  ChildProcess* start(const ProcessSpec& spec, QObject* parent) override { return real_.start(spec, parent); }
  void run(const QString& program, const QStringList& arguments, std::function<void(int)> done) override;
  void killProcess(qint64 pid) override { real_.killProcess(pid); }
  std::vector<Run> runs;

 private:
  QtProcessRunner real_;
};

class FakeDisks final : public DiskListing {
 public:
  std::vector<Volume> volumes() override;
  // Longest listed mount path that is a prefix of the path.
  Volume volumeOf(const QString& path) override;
  std::vector<Volume> listed;
  bool failing = false;
};

class FakeUrls final : public UrlOpener {
 public:
  bool open(const QUrl& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<QUrl> opened;
};

class FakeFolderPicker final : public FolderPicker {
 public:
  void pickFolder(const QString& startFolder, std::function<void(std::optional<QString>)> done) override;
  std::vector<std::optional<QString>> answers;  // used in order; nullopt = cancel
  QStringList startFolders;                     // where each pick opened
};

class FakeAutostart final : public Autostart {
 public:
  void setup(const QString& appName, const QString& programPath) override;
  bool isEnabled() override { return enabled; }
  void setEnabled(bool on) override;
  bool enabled = false;
  bool failing = false;
  QString name;
};

class FakeWindow final : public WindowControl {
 public:
  bool isVisible() const override { return visible; }
  bool isFocused() const override { return focusedNow; }
  void show() override { visible = true; minimized = false; ++shows; }
  void hide() override { visible = false; ++hides; }
  void minimize() override { minimized = true; ++minimizes; }
  void focus() override { focusedNow = true; ++focuses; }
  void redraw() override { ++redraws; }
  bool visible = true;
  bool focusedNow = false;
  bool minimized = false;
  int shows = 0, hides = 0, minimizes = 0, focuses = 0, redraws = 0;
};

class FakeTray final : public TrayIcon {
 public:
  void setIcon(const QString& file) override { icon = file; }
  bool isAvailable() const override { return available; }
  void setMenu(const std::vector<TrayMenuItem>& items) override { menu = items; }
  void setToolTip(const QString& text) override { toolTip = text; }
  void popUpMenu() override { ++popUps; }
  void remove() override { removed = true; }
  QString icon, toolTip;
  std::vector<TrayMenuItem> menu;
  int popUps = 0;
  bool removed = false;
  bool available = true;
};

class FakeLifecycle final : public Lifecycle {
 public:
  void exitProcess(int code) override { exitCodes.push_back(code); }
  std::vector<int> exitCodes;
};

// Records what the controllers ask of the screens.
class RecordingPresenter final : public Presenter {
 public:
  void showLoading() override { overlay = "loading"; events << "loading"; }
  void dismissLoading() override {
    if (overlay == "loading") overlay.clear();
    events << "dismiss";
  }
  void showErrorNotice(const QString& text) override { overlay = "error:" + text; errors << text; }
  void showNotice(const QString& text) override { notices << text; }
  void showNewsCard(const QString& title, const QString& action, std::function<void()> onAction) override {
    newsCards << title + "/" + action;
    newsAction = std::move(onAction);
  }
  void openDialog(const DialogSpec& dialog) override { dialogs[dialog.id] = dialog; opened << dialog.id; }
  void closeDialog(const QString& id) override { dialogs.erase(id); }
  void raiseDialog(const QString& id) override { raised << id; }
  void showHome(HomeController* home) override { this->home = home; ++homeOpened; }
  void closeHome() override { home = nullptr; ++homeClosed; }
  void rebuildStart() override { ++startRebuilds; }

  bool isOpen(const QString& id) const { return dialogs.count(id) > 0; }
  // Presses a button of an open dialog.
  void press(const QString& id, const QString& key) {
    auto it = dialogs.find(id);
    if (it != dialogs.end() && it->second.onButton) {
      auto handler = it->second.onButton;
      handler(key);
    }
  }

  QString overlay;
  QStringList events, errors, notices, newsCards, opened, raised;
  std::function<void()> newsAction;
  std::map<QString, DialogSpec> dialogs;
  HomeController* home = nullptr;
  int homeOpened = 0, homeClosed = 0, startRebuilds = 0;
};

// A whole context on fakes, the web service double and the stub service program.
class Harness {
 public:
  Harness();
  ~Harness();

  quorvex::test::TempDir temp;
  quorvex::test::WebServiceDouble web;
  MemoryPreferences preferences;
  MemoryCredentialStore credentials;
  std::unique_ptr<NetworkWebClient> client;
  std::unique_ptr<WebService> service;
  FakeDisks disks;
  RecordingProcessRunner processes{std::chrono::milliseconds(500)};
  FakeUrls urls;
  FakeFolderPicker picker;
  FakeAutostart autostart;
  FakeWindow window;
  FakeTray tray;
  FakeLifecycle lifecycle;
  RecordingPresenter presenter;
  AppContext context;

  // The stub's event log, one entry per line.
  QStringList daemonLog() const;
  QString daemonLogFile() const;
  void replyJson(const std::string& path, const std::string& body, int status = 200);
};

// Each recorded run of a system program as "<program> <arguments>", the
// program in native separators and, as Windows reads paths, in lower case.
QStringList recordedRuns(const RecordingProcessRunner& runner);
// That form of a program in the Windows system folder, as the system names
// the folder (%SystemRoot%\System32).
QString inSystemFolder(const QString& fileName);

// The JSON body of a recorded request.
QJsonObject bodyOf(const quorvex::test::WebServiceDouble::Request& request);

}  // namespace quorvex::ui::test

namespace quorvex::ui::test {

// A member signed in by hand: the home screen is open and its start sequence
// has run its first status refresh.
class SignedIn {
 public:
  // `updateReply` is the standing reply of /api/update.
  explicit SignedIn(Harness& harness, const std::string& updateReply = "{}",
                    const QString& userName = "citizen");
  StartController& start() { return *start_; }
  HomeController& home();

 private:
  Harness& harness_;
  std::unique_ptr<StartController> start_;
};

}  // namespace quorvex::ui::test
