#pragma once
// The plot folders of the home screen: the working copy of `directories` in
// config.yaml, the destination and temporary folders of new plots, the count
// of local plot files and the cleaning of temporary files. The list shows
// what config.yaml holds: a change that cannot be stored is not made, and the
// member is told why; other failures are swallowed. GUI thread only.

#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

#include "ui/core/app_context.hpp"
#include "ui/core/plot_folder_config.hpp"

namespace quorvex::ui {

class PlotFolders : public QObject {
  Q_OBJECT
 public:
  PlotFolders(AppContext& context, QObject* parent = nullptr);

  const QStringList& plotFolders() const { return plotFolders_; }
  const std::optional<QString>& destinationFolder() const { return destination_; }
  // The text of the temporary folder field.
  const QString& temporaryFolder() const { return temporary_; }
  // The member typed into the field (not stored).
  void setTemporaryFolder(const QString& text) { temporary_ = text; }
  int localPlanetCount() const { return localPlanetCount_; }

  void readPlotFolders();
  void countLocalPlanets();
  void ensureDefaultFolders();
  void addPlotFolder();
  void addDestinationFolder();
  void removePlotFolder(const QString& folder);
  void openFolder(const QString& folder);
  void selectDestination(const QString& folder);
  void browseTempFolder();
  // Where the folder picker opens: the folder picked last (in this run, else
  // the remembered temporary folder) while it exists, else the home folder.
  QString pickerStartFolder() const;
  // Deletes the plain "*.tmp" files of the temporary and plot folders. Folders
  // that a running plot-making task uses are left alone: their temporary
  // files are the task's work in progress.
  void cleanTemporaryFiles(const QStringList& foldersInUse);

 signals:
  // Something shown changed (a rebuild).
  void changed();

 private:
  void append(const QString& folder, bool makeDestination);
  // Changes the list stored in config.yaml by `change` (given the stored
  // list, else the one shown) in one step under the file's lock, and returns
  // the list now stored. When it cannot be stored, the member is told why and
  // nullopt comes back; the caller then leaves the list and the destination
  // as they are.
  std::optional<QStringList> storePlotFolders(const std::function<QStringList(QStringList)>& change);
  // The folder picker from pickerStartFolder(); `picked` runs with a chosen folder.
  void pickFolder(std::function<void(const QString&)> picked);
  // The folder "Quorvex" under a volume's root, when it is or can be made a folder.
  static std::optional<QString> prepareDefaultFolder(const Volume& volume);

  AppContext& context_;
  PlotFolderConfig config_;
  QStringList plotFolders_;
  std::optional<QString> destination_;
  QString temporary_;
  QString lastPicked_;
  int localPlanetCount_ = 0;
};

// Whether two folder texts name the same folder, as the service compares
// them: after lexical normalisation, and on Windows without regard to letter
// case or which separator is used. Touches no file.
bool sameFolder(const QString& a, const QString& b);

}  // namespace quorvex::ui
