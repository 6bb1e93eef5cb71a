#pragma once
// Facility: the user interface's preferences, a small key-value store that
// never holds secrets.

#include <QString>
#include <QVariant>
#include <optional>

namespace quorvex::ui {

// Used on the GUI thread. Writes are durable when they return true.
class Preferences {
 public:
  virtual ~Preferences() = default;
  virtual std::optional<QVariant> value(const QString& key) const = 0;
  virtual bool setValue(const QString& key, const QVariant& value) = 0;
  // Removes the entry (true when it is gone, also when it was never there).
  virtual bool remove(const QString& key) = 0;

  // Typed reads; absent or unreadable values give the fallback.
  bool boolValue(const QString& key, bool fallback) const;
  std::optional<QString> text(const QString& key) const;
};

}  // namespace quorvex::ui
