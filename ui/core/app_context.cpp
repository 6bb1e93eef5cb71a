/*
 * Derives the locations of the service program and the configuration file from two base folders;
 * programPath and downloadsFolder are left unset here, and nothing is checked on disk.
 */
#include "ui/core/app_context.hpp"

#include <QDir>

namespace quorvex::ui {

AppPaths AppPaths::forAssets(const QString& assets, const QString& appDataFolder) {
  AppPaths paths;
  paths.assets = assets;
  paths.daemonFolder = QDir(assets).filePath("assets/quorvex_daemon");
#ifdef _WIN32
  paths.daemonProgram = QDir(paths.daemonFolder).filePath("quorvex_daemon.exe");
#else
  paths.daemonProgram = QDir(paths.daemonFolder).filePath("quorvex_daemon");
#endif
  paths.configFile = QDir(appDataFolder).filePath("config.yaml");
  return paths;
}

}  // namespace quorvex::ui
