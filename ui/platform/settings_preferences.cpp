/*
 * Two stores share one interface: one keeps entries in an INI file and syncs with it on every
 * read, write and removal, the other keeps them in a map and reports success for every change. A
 * missing key reads as nullopt in both.
 */
#include "ui/platform/settings_preferences.hpp"

#include <QDir>

namespace quorvex::ui {

SettingsPreferences::SettingsPreferences(const QString& file) : settings_(file, QSettings::IniFormat) {}

std::optional<QVariant> SettingsPreferences::value(const QString& key) const {
  // Sync first picks up changes another process has made to the file.
  settings_.sync();
  if (!settings_.contains(key)) return std::nullopt;
  return settings_.value(key);
}

bool SettingsPreferences::setValue(const QString& key, const QVariant& value) {
  settings_.setValue(key, value);
  // setValue alone changes only memory; syncing before the status check makes a failed write
  // visible to the caller.
  settings_.sync();
  return settings_.status() == QSettings::NoError;
}

bool SettingsPreferences::remove(const QString& key) {
  // The file is written anew without the entry.
  settings_.remove(key);
  settings_.sync();
  return settings_.status() == QSettings::NoError;
}

QString appDataFolder() {
  const QString appData = qEnvironmentVariable("APPDATA");
  // An empty variable counts as unset, since QDir("") would mean the current folder.
  if (!appData.isEmpty()) return QDir(appData).filePath("Quorvex");
  const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
  if (!dataHome.isEmpty()) return QDir(dataHome).filePath("Quorvex");
  return QDir(QDir::homePath()).filePath(".local/share/Quorvex");
}

}  // namespace quorvex::ui

namespace quorvex::ui {

std::optional<QVariant> VolatilePreferences::value(const QString& key) const {
  if (!values_.contains(key)) return std::nullopt;
  return values_.value(key);
}

bool VolatilePreferences::setValue(const QString& key, const QVariant& value) {
  values_.insert(key, value);
  return true;
}

bool VolatilePreferences::remove(const QString& key) {
  values_.remove(key);
  return true;
}

}  // namespace quorvex::ui
