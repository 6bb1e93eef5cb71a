#include "ui/core/plot_folders.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

#include "ruvo/util/path_identity.hpp"
#include "ui/core/plot_space.hpp"
#include "ui/core/qt_path.hpp"

namespace quorvex::ui {

bool sameFolder(const QString& a, const QString& b) {
  try {
    return ruvo::util::same_path(pathFromQString(a), pathFromQString(b));
  } catch (const std::exception&) {
    return a == b;  // a text the system cannot hold as a path: as text
  }
}

namespace {

// The first entry of `folders` that names `folder`: the same text, else the
// same folder in another spelling (as the service compares folders), so that
// folders stored by earlier releases in either spelling are found.
qsizetype indexOfFolder(const QStringList& folders, const QString& folder) {
  if (const qsizetype exact = folders.indexOf(folder); exact >= 0) return exact;
  for (qsizetype i = 0; i < folders.size(); ++i) {
    if (sameFolder(folders[i], folder)) return i;
  }
  return -1;
}

}  // namespace

PlotFolders::PlotFolders(AppContext& context, QObject* parent)
    : QObject(parent), context_(context), config_(context.paths.configFile) {}

void PlotFolders::readPlotFolders() {
  if (!QFileInfo::exists(config_.file())) return;
  const auto folders = config_.read();
  if (!folders) return;
  plotFolders_ = *folders;
  try {
    context_.disks->volumes();
    for (const QString& folder : plotFolders_) {
      const Volume volume = context_.disks->volumeOf(folder);
      if (static_cast<double>(volume.freeBytes) >= kPlotBytes) {
        destination_ = folder;
        break;
      }
    }
  } catch (const std::exception&) {
    // A folder on a missing volume ends the choice; the defaults apply later.
  }
}

void PlotFolders::countLocalPlanets() {
  int count = 0;
  for (const QString& folder : plotFolders_) {
    const QFileInfo info(folder);
    if (!info.isDir()) continue;
    QDirIterator entries(folder, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
      if (entries.next().endsWith(".planet")) ++count;
    }
  }
  localPlanetCount_ = count;
}

std::optional<QStringList> PlotFolders::storePlotFolders(const std::function<QStringList(QStringList)>& change) {
  // Folders stored since the list was read (by hand, by another program, or
  // into a file that could not be read then) stay.
  const PlotFolderConfig::Written written =
      config_.update([&](const std::optional<QStringList>& stored) { return change(stored.value_or(plotFolders_)); });
  if (written) return written.folders;
  // A dialog, not a notice: the reason names a file and is longer than a
  // notice's two seconds allow, and at start the loading overlay would
  // replace a notice at once.
  DialogSpec dialog;
  dialog.id = "plotFoldersNotSaved";
  dialog.title = "Plot Folders";
  dialog.paragraphs = {{"The plot folders could not be saved: " + written.reason}};
  dialog.buttons = {{"ok", "OK"}};
  Presenter* presenter = context_.presenter;
  dialog.onButton = [presenter](const QString&) { presenter->closeDialog("plotFoldersNotSaved"); };
  presenter->openDialog(dialog);
  return std::nullopt;
}

std::optional<QString> PlotFolders::prepareDefaultFolder(const Volume& volume) {
  const QString folder = QDir(volume.mountPath).filePath("Quorvex");
  const QFileInfo info(folder);
  if (info.exists() && !info.isDir()) return std::nullopt;
  if (!info.exists() && !QDir().mkdir(folder)) return std::nullopt;
  return QDir::toNativeSeparators(folder);
}

void PlotFolders::ensureDefaultFolders() {
  std::vector<Volume> volumes;
  try {
    volumes = context_.disks->volumes();
  } catch (const std::exception&) {
    return;
  }
  // A default destination that config.yaml does not take is not shown; the
  // member is told once, and no other destination is tried.
  bool refused = false;
  const auto addDestination = [&](const QString& folder) {
    const auto stored = storePlotFolders([&folder](QStringList folders) {
      if (indexOfFolder(folders, folder) < 0) folders.append(folder);
      return folders;
    });
    if (!stored) {
      refused = true;
      return false;
    }
    plotFolders_ = *stored;
    destination_ = plotFolders_[indexOfFolder(plotFolders_, folder)];
    return true;
  };
  if (temporary_.isEmpty() && !destination_) {
    for (const Volume& volume : volumes) {
      if (static_cast<double>(volume.freeBytes) <= kOneDiskBytes) continue;
      const auto folder = prepareDefaultFolder(volume);
      if (!folder) continue;
      // The temporary folder is kept in the preferences, not in config.yaml.
      temporary_ = *folder;
      context_.preferences->setValue("lastTempPath", *folder);
      addDestination(*folder);
      break;
    }
  }
  QString destinationMount;
  bool destinationChosen = false;
  if (!destination_ && !refused) {
    for (const Volume& volume : volumes) {
      if (static_cast<double>(volume.freeBytes) <= kPlotBytes) continue;
      const auto folder = prepareDefaultFolder(volume);
      if (!folder) continue;
      if (addDestination(*folder)) {
        destinationMount = volume.mountPath;
        destinationChosen = true;
      }
      break;
    }
  }
  if (temporary_.isEmpty()) {
    for (const Volume& volume : volumes) {
      if (static_cast<double>(volume.freeBytes) <= kTempBytes) continue;
      if (destinationChosen && volume.mountPath == destinationMount) continue;
      const auto folder = prepareDefaultFolder(volume);
      if (!folder) continue;
      temporary_ = *folder;
      context_.preferences->setValue("lastTempPath", *folder);
      break;
    }
  }
}

void PlotFolders::append(const QString& folder, bool makeDestination) {
  qsizetype listed = indexOfFolder(plotFolders_, folder);
  if (listed < 0) {
    const auto stored = storePlotFolders([&folder](QStringList folders) {
      if (indexOfFolder(folders, folder) < 0) folders.append(folder);
      return folders;
    });
    // Not stored: not listed, and the destination stays.
    if (!stored) return;
    plotFolders_ = *stored;
    listed = indexOfFolder(plotFolders_, folder);
    countLocalPlanets();
  }
  // The listed spelling, which the destination list shows.
  if (makeDestination) destination_ = plotFolders_[listed];
  emit changed();
}

void PlotFolders::addPlotFolder() {
  QPointer<PlotFolders> self(this);
  pickFolder([self](const QString& folder) {
    if (self) self->append(folder, false);
  });
}

void PlotFolders::addDestinationFolder() {
  QPointer<PlotFolders> self(this);
  pickFolder([self](const QString& folder) {
    if (self) self->append(folder, true);
  });
}

void PlotFolders::removePlotFolder(const QString& folder) {
  if (indexOfFolder(plotFolders_, folder) >= 0) {
    const auto stored = storePlotFolders([&folder](QStringList folders) {
      if (const qsizetype at = indexOfFolder(folders, folder); at >= 0) folders.removeAt(at);
      return folders;
    });
    // Not stored: still listed, and still the destination if it was.
    if (!stored) return;
    plotFolders_ = *stored;
    countLocalPlanets();
  }
  if (destination_) {
    // Another spelling of the destination may still be listed (two entries
    // of one folder stored by an earlier release): it stays the destination.
    const qsizetype still = indexOfFolder(plotFolders_, *destination_);
    if (still < 0) {
      destination_.reset();
    } else {
      destination_ = plotFolders_[still];
    }
  }
  emit changed();
}

void PlotFolders::openFolder(const QString& folder) {
  if (QFileInfo(folder).isDir()) context_.urls->open(QUrl::fromLocalFile(folder));
}

void PlotFolders::selectDestination(const QString& folder) {
  destination_ = folder;
  emit changed();
}

void PlotFolders::browseTempFolder() {
  QPointer<PlotFolders> self(this);
  pickFolder([self](const QString& folder) {
    if (!self) return;
    self->temporary_ = folder;
    self->context_.preferences->setValue("lastTempPath", folder);
    emit self->changed();
  });
}

QString PlotFolders::pickerStartFolder() const {
  if (!lastPicked_.isEmpty() && QFileInfo(lastPicked_).isDir()) return lastPicked_;
  // A folder picked in an earlier run.
  if (const auto last = context_.preferences->text("lastTempPath"); last && QFileInfo(*last).isDir()) return *last;
  return QDir::homePath();
}

void PlotFolders::pickFolder(std::function<void(const QString&)> picked) {
  QPointer<PlotFolders> self(this);
  context_.folderPicker->pickFolder(pickerStartFolder(), [self, picked = std::move(picked)](std::optional<QString> folder) {
    if (!self || !folder || folder->isEmpty()) return;
    // Qt's dialogs answer with '/' on every platform; folders are shown and
    // stored as the system writes them.
    const QString native = QDir::toNativeSeparators(*folder);
    self->lastPicked_ = native;
    picked(native);
  });
}

void PlotFolders::cleanTemporaryFiles(const QStringList& foldersInUse) {
  bool skipped = false;
  auto clean = [&](const QString& folder) {
    if (!QFileInfo(folder).isDir()) return;
    for (const QString& busy : foldersInUse) {
      if (sameFolder(folder, busy)) {
        skipped = true;
        return;
      }
    }
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
      const QString path = entries.next();
      if (!path.endsWith(".tmp")) continue;
      const QFileInfo info(path);
      // Plain files only: a link named *.tmp is not the plotter's.
      if (info.isFile() && !info.isSymLink()) QFile::remove(path);
    }
  };
  if (!temporary_.isEmpty()) clean(temporary_);
  for (const QString& folder : plotFolders_) clean(folder);
  if (!temporary_.isEmpty() || !plotFolders_.isEmpty()) {
    context_.presenter->showNotice(
        skipped ? "The temporary files have been cleaned\nFolders of running tasks were left alone."
                : "The temporary files have been cleaned");
  }
}

}  // namespace quorvex::ui
