/*
 * Switches start at log-in by creating or deleting one desktop entry; the file's existence is the
 * whole state, so isEnabled() looks at the disk on each call. setup() must come first, because the
 * other two throw while the name is empty.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <stdexcept>

#include "ui/platform/desktop_autostart.hpp"

namespace quorvex::ui {
namespace {

QString entryFile(const QString& appName) {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir(QDir::homePath()).filePath(".config");
  return QDir(config).filePath("autostart/" + appName + ".desktop");
}

// Exec lines quote arguments with double quotes and escape \ " ` $.
QString execQuoted(const QString& path) {
  QString quoted;
  for (const QChar c : path) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  return "\"" + quoted + "\"";
}

}  // namespace

void DesktopAutostart::setup(const QString& appName, const QString& programPath) {
  if (appName.isEmpty() || programPath.isEmpty()) throw std::runtime_error("no program to start");
  appName_ = appName;
  programPath_ = programPath;
}

bool DesktopAutostart::isEnabled() {
  if (appName_.isEmpty()) throw std::runtime_error("start at log-in not set up");
  return QFile::exists(entryFile(appName_));
}

void DesktopAutostart::setEnabled(bool enabled) {
  if (appName_.isEmpty()) throw std::runtime_error("start at log-in not set up");
  const QString file = entryFile(appName_);
  if (!enabled) {
    // Disabling twice is no error: only a file that exists and cannot be removed throws.
    if (QFile::exists(file) && !QFile::remove(file)) throw std::runtime_error("cannot remove the autostart entry");
    return;
  }
  // QSaveFile does not create missing directories. A failed mkpath shows up as a failed open
  // below.
  QDir().mkpath(QFileInfo(file).absolutePath());
  QSaveFile out(file);
  const QByteArray text = "[Desktop Entry]\nType=Application\nName=" + appName_.toUtf8() +
                          "\nExec=" + execQuoted(programPath_).toUtf8() +
                          "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  // The entry gets its final name only in commit(), so a failed write leaves an earlier entry
  // intact.
  if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
    throw std::runtime_error("cannot write the autostart entry");
  }
}

}  // namespace quorvex::ui
