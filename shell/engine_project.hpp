#pragma once
// What the UI engine is given: where the user interface's assets and library
// lie and the arguments for its entry. Built once at start, copied into the
// window object.

#include <QString>
#include <QStringList>

namespace quorvex::shell {

struct EngineProject {
  // Builds the paths inside a data folder ("data", relative to the program's
  // own folder).
  explicit EngineProject(const QString& dataFolder);

  QString assetsPath;       // data/ui_assets
  QString icuDataPath;      // data/icudtl.dat (Qt brings its own Unicode data; kept for the layout)
  QString aotLibraryPath;   // data/app.so
  QString entryPointName;   // empty: the library's default entry
  QStringList entryPointArguments;

  // A relative path of the project made absolute against the program's folder.
  static QString resolve(const QString& relativePath);
};

}  // namespace quorvex::shell
