/*
 * Lays out the paths inside a data folder and resolves them against the program's own folder, so
 * the working directory does not matter.
 */
#include "shell/engine_project.hpp"

#include <QCoreApplication>
#include <QDir>

namespace quorvex::shell {

EngineProject::EngineProject(const QString& dataFolder)
    : assetsPath(dataFolder + "/ui_assets"),
      icuDataPath(dataFolder + "/icudtl.dat"),
      aotLibraryPath(dataFolder + "/app.so") {}

QString EngineProject::resolve(const QString& relativePath) {
  if (QDir::isAbsolutePath(relativePath)) return relativePath;
  // For a program in /opt/app, "data/app.so" becomes "/opt/app/data/app.so".
  return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(relativePath);
}

}  // namespace quorvex::shell
