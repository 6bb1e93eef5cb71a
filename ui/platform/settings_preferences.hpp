#pragma once
// Preferences in an INI file in the product's application-data folder.

#include <QSettings>

#include "ui/core/preferences.hpp"

namespace quorvex::ui {

class SettingsPreferences final : public Preferences {
 public:
  explicit SettingsPreferences(const QString& file);
  std::optional<QVariant> value(const QString& key) const override;
  bool setValue(const QString& key, const QVariant& value) override;
  bool remove(const QString& key) override;

 private:
  mutable QSettings settings_;
};

// The product's application-data folder, the service's root folder too:
// $APPDATA/Quorvex, else $XDG_DATA_HOME/Quorvex, else ~/.local/share/Quorvex.
QString appDataFolder();

}  // namespace quorvex::ui

namespace quorvex::ui {

// Preferences that live only as long as the run: the fallback when the
// preferences file cannot be used.
class VolatilePreferences final : public Preferences {
 public:
  std::optional<QVariant> value(const QString& key) const override;
  bool setValue(const QString& key, const QVariant& value) override;
  bool remove(const QString& key) override;

 private:
  QVariantMap values_;
};

}  // namespace quorvex::ui
