/*
 * Keeps start at log-in as one value under the user's Run key, named after the program; the
 * value's presence is the whole state. setup() must come before the other two calls.
 */
#include <QDir>
#include <QSettings>
#include <stdexcept>

#include "ui/platform/desktop_autostart.hpp"

namespace quorvex::ui {
namespace {
constexpr const char* kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
}

void DesktopAutostart::setup(const QString& appName, const QString& programPath) {
  if (appName.isEmpty() || programPath.isEmpty()) throw std::runtime_error("no program to start");
  appName_ = appName;
  programPath_ = programPath;
}

bool DesktopAutostart::isEnabled() {
  if (appName_.isEmpty()) throw std::runtime_error("start at log-in not set up");
  QSettings run(kRunKey, QSettings::NativeFormat);
  return run.contains(appName_);
}

void DesktopAutostart::setEnabled(bool enabled) {
  // This check also protects other programs' entries: QSettings::remove() with an empty key
  // deletes everything under Run.
  if (appName_.isEmpty()) throw std::runtime_error("start at log-in not set up");
  QSettings run(kRunKey, QSettings::NativeFormat);
  if (enabled) {
    run.setValue(appName_, "\"" + QDir::toNativeSeparators(programPath_) + "\"");
  } else {
    run.remove(appName_);
  }
  // Writes may be delayed; sync() forces them out so that status() reports their failure.
  run.sync();
  if (run.status() != QSettings::NoError) throw std::runtime_error("cannot change the Run key");
}

}  // namespace quorvex::ui
