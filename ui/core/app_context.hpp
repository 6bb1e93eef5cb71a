#pragma once
// Everything the controllers share: the facilities, the paths, the sign-in
// globals, the program-wide dashboard lists and the timings. One per run,
// made by the entry (or a test); the facilities it points to outlive it.
// GUI thread only.

#include <QString>
#include <chrono>
#include <optional>

#include "ui/core/credential_store.hpp"
#include "ui/core/dashboard_model.hpp"
#include "ui/core/desktop.hpp"
#include "ui/core/disk_listing.hpp"
#include "ui/core/child_process.hpp"
#include "ui/core/preferences.hpp"
#include "ui/core/presenter.hpp"
#include "ui/core/service_registry.hpp"
#include "ui/core/system_program.hpp"
#include "ui/core/web_service.hpp"

namespace quorvex::ui {

struct AppPaths {
  QString assets;             // the asset folder data/ui_assets, absolute
  QString daemonFolder;       // assets/assets/quorvex_daemon
  QString daemonProgram;      // the service program in that folder
  QString configFile;         // config.yaml in the product's application-data folder
  std::optional<QString> downloadsFolder;
  QString programPath;        // the running program (start at log-in)
  QString installerName = "Quorvex_Setup.exe";

  // The layout below an asset folder, with the platform's program name.
  static AppPaths forAssets(const QString& assets, const QString& appDataFolder);
};

struct Session {
  QString currentUserName;
  QString currentApiKey;
  QString appVersion;
};

struct Timings {
  std::chrono::milliseconds newsInterval = std::chrono::hours(1);
  std::chrono::milliseconds statusInterval = std::chrono::minutes(10);
  // Restart of a service program that ended on its own: the first wait, then
  // doubled up to the longest; back to the first after a run this long.
  std::chrono::milliseconds restartFirstDelay = std::chrono::seconds(2);
  std::chrono::milliseconds restartLongestDelay = std::chrono::minutes(5);
  std::chrono::milliseconds restartStableRun = std::chrono::minutes(1);
};

struct AppContext {
  Preferences* preferences = nullptr;
  CredentialStore* credentialStore = nullptr;
  WebService* webService = nullptr;
  DiskListing* disks = nullptr;
  ProcessRunner* processes = nullptr;
  UrlOpener* urls = nullptr;
  FolderPicker* folderPicker = nullptr;
  Autostart* autostart = nullptr;
  WindowControl* window = nullptr;
  TrayIcon* tray = nullptr;
  Lifecycle* lifecycle = nullptr;
  Presenter* presenter = nullptr;

  AppPaths paths;
  Session session;
  DashboardModel dashboard;
  Timings timings;
  ServiceRegistry services;
  // Windows: power settings after the automatic sign-in, taskkill at exit.
  // The platform's own answer, so the tests' contexts run the same steps.
  bool windowsPlatform = runsWindowsSystemPrograms();
  // The window's logical width, for the narrow layouts.
  int windowWidth = 1024;
};

}  // namespace quorvex::ui
