/*
 * Builds the user interface of one process and wires it together. run() first makes the
 * facilities, then leaves early for a second instance or --exit, and otherwise prepares the
 * window, makes the root view and the controller and queues start-up on the event loop. context_
 * carries plain pointers to facilities that App owns, so it is filled before the view and
 * controller are built, and they must be gone before the facilities are. The callbacks that run()
 * and prepareWindow() hand out hold a QPointer to App and do nothing once it is gone.
 */
#include "ui/host/app.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>

#include "shell/plugins/plugin.hpp"
#include "shell/plugins/single_instance.hpp"
#include "ui/core/start_controller.hpp"
#include "ui/host/plugin_facilities.hpp"
#include "ui/platform/desktop_autostart.hpp"
#include "ui/platform/end_request.hpp"
#include "ui/platform/keychain_credential_store.hpp"
#include "ui/platform/network_web_client.hpp"
#include "ui/platform/qt_process_runner.hpp"
#include "ui/platform/settings_preferences.hpp"
#include "ui/platform/storage_disk_listing.hpp"
#include "ui/widgets/root_view.hpp"

namespace quorvex::ui {
namespace {

class QtLifecycle final : public Lifecycle {
 public:
  // `beforeExit` runs first, when the process is told to end.
  explicit QtLifecycle(std::function<void()> beforeExit) : beforeExit_(std::move(beforeExit)) {}
  void exitProcess(int code) override {
    beforeExit_();
    // exit() only asks the event loop to stop and then returns, so callers carry on after this
    // call.
    QCoreApplication::exit(code);
  }

 private:
  std::function<void()> beforeExit_;
};

// Gives null when the host has no plugins, so callers must check it or pass it to a facility that
// accepts null.
template <typename Interface>
Interface* plugin(const shell::HostContext& host) {
  return host.plugins ? host.plugins->get<Interface>(Interface::kName) : nullptr;
}

// One facility's registration; a failure is printed and the next one runs.
template <typename Step>
void registerFacility(const char* name, Step step) {
  // Only std::exception is caught. A step that threw leaves its members as they were at that
  // point.
  try {
    step();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex: the %s facility could not be registered (%s); the product may not work as expected\n",
                 name, error.what());
  }
}

}  // namespace

App::App(const shell::HostContext& host) : QObject(host.view), host_(host) {}

// root_ is a QPointer, so it is already null if the view deleted it first. The unique_ptr members
// are released only after this body, so the facilities still exist while start_ is deleted.
App::~App() {
  // Screens first: they point into the controllers.
  delete root_;
  delete start_;
}

void App::registerFacilities() {
  registerFacility("device information", [this] {
    disks_ = std::make_unique<StorageDiskListing>();
    processes_ = std::make_unique<QtProcessRunner>();
  });
  registerFacility("file selection", [this] {
    folders_ = std::make_unique<PluginFolderPicker>(plugin<shell::FileSelector>(host_), host_.window);
  });
  registerFacility("package information", [this] {
    if (QCoreApplication::applicationVersion().isEmpty()) throw std::runtime_error("no product version");
  });
  registerFacility("known folders", [this] {
    const QString root = appDataFolder();
    if (!QDir().mkpath(root)) throw std::runtime_error("cannot make the application-data folder");
    // Replaces the whole of paths, so the downloads folder and program path must be set after it.
    context_.paths = AppPaths::forAssets(host_.assetsPath, root);
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty()) context_.paths.downloadsFolder = downloads;
    context_.paths.programPath = QCoreApplication::applicationFilePath();
  });
  registerFacility("preferences", [this] {
    preferences_ = std::make_unique<SettingsPreferences>(QDir(appDataFolder()).filePath("preferences.ini"));
  });
  registerFacility("URL opening", [this] { urls_ = std::make_unique<PluginUrlOpener>(plugin<shell::UrlLauncher>(host_)); });

  // What the steps above could not make gets a stand-in, so the product runs on.
  if (!disks_) disks_ = std::make_unique<StorageDiskListing>();
  if (!processes_) processes_ = std::make_unique<QtProcessRunner>();
  if (!folders_) folders_ = std::make_unique<PluginFolderPicker>(nullptr, host_.window);
  if (!preferences_) preferences_ = std::make_unique<VolatilePreferences>();
  if (!urls_) urls_ = std::make_unique<PluginUrlOpener>(nullptr);
  // Covers a known-folders step that threw before it filled paths; making the folder is not tried
  // again.
  if (context_.paths.assets.isEmpty()) context_.paths = AppPaths::forAssets(host_.assetsPath, appDataFolder());

  // A session without a credential store (a headless test run) can ask for
  // one that keeps the key in memory only.
  if (qEnvironmentVariable("QUORVEX_CREDENTIAL_STORE") == "memory") {
    credentials_ = std::make_unique<MemoryCredentialStore>();
  } else {
    credentials_ = std::make_unique<KeychainCredentialStore>();
  }
  webClient_ = std::make_unique<NetworkWebClient>();
  const QString base = preferences_->text("webServiceBaseAddress").value_or(kDefaultWebServiceBaseAddress);
  // An empty preference counts like a missing one: both give the built-in address.
  webService_ = std::make_unique<WebService>(webClient_.get(), base.isEmpty() ? kDefaultWebServiceBaseAddress : base);
  autostart_ = std::make_unique<DesktopAutostart>();
  // A log-off waits until the exit has ended the service processes.
  lifecycle_ = std::make_unique<QtLifecycle>([this] {
    // The watch is made late in run(), so it is still null for the early exits there.
    if (endRequests_) endRequests_->exitDone();
  });

  // context_ owns none of these. The window and tray below are children of App instead, and are
  // made even when their plugin is missing.
  context_.preferences = preferences_.get();
  context_.credentialStore = credentials_.get();
  context_.webService = webService_.get();
  context_.disks = disks_.get();
  context_.processes = processes_.get();
  context_.urls = urls_.get();
  context_.folderPicker = folders_.get();
  context_.autostart = autostart_.get();
  context_.lifecycle = lifecycle_.get();
  context_.window = new PluginWindow(plugin<shell::WindowManager>(host_), host_.window, this);
  context_.tray = new PluginTray(plugin<shell::Tray>(host_), this);
}

void App::prepareWindow() {
  shell::WindowManager* manager = plugin<shell::WindowManager>(host_);
  if (!manager) return;
  manager->setPreventClose(true);
  QPointer<App> self(this);
  manager->waitUntilReadyToShow([self, manager] {
    if (!self) return;
    // Full-screen, maximized and minimized states are left first, so that the size and centring
    // apply to a normal window.
    if (manager->isFullScreen()) manager->leaveFullScreen();
    if (manager->isMaximized()) manager->unmaximize();
    if (manager->isMinimized()) manager->restore();
    manager->setSize(QSize(1024, 720));
    manager->center();
    manager->setMinimumSize(QSize(500, 400));
    manager->setSkipTaskbar(false);
    manager->setTitle("Quorvex");
    manager->show();
    manager->focus();
    manager->redraw();
  });
}

// The facilities come first because even the early exits need context_.lifecycle.
int App::run() {
  registerFacilities();

  QPointer<App> self(this);
  if (auto* single = plugin<shell::SingleInstance>(host_)) {
    const bool only = single->ensureSingleInstance("Quorvex", host_.arguments, [self](QStringList arguments) {
      // Arguments that arrive before start_ is made are dropped.
      if (self && self->start_) self->start_->handleSecondInstance(arguments);
    });
    if (!only) {
      context_.lifecycle->exitProcess(0);
      return 0;
    }
  }
  if (host_.arguments.contains("--exit")) {
    context_.lifecycle->exitProcess(0);
    return 0;
  }
  prepareWindow();

  root_ = new RootView(context_, host_.view);
  if (host_.view->layout() == nullptr) {
    auto* layout = new QVBoxLayout(host_.view);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  host_.view->layout()->addWidget(root_);
  // The presenter is set before the controller is built from context_, and attach() then gives the
  // view its controller, as each needs the other.
  context_.presenter = root_;
  start_ = new StartController(context_);
  root_->attach(start_);
  // Ended from outside (a signal, a log-off or shut-down, the console): the
  // same exit as from the tray, so the service processes go with the product.
  registerFacility("end request", [this, self] {
    // If making the watch throws, registerFacility() prints it, endRequests_ stays null and the
    // product runs on without it.
    endRequests_ = new EndRequestWatch([self] {
      if (self && self->start_) self->start_->exitApplication();
    }, this);
  });
  // Start-up runs after the start screen's first frame.
  QTimer::singleShot(0, this, [self] {
    if (self && self->start_) self->start_->startUp();
  });
  return 0;
}

}  // namespace quorvex::ui
