/*
 * Typed reads on top of the virtual value().
 */
#include "ui/core/preferences.hpp"

namespace quorvex::ui {

bool Preferences::boolValue(const QString& key, bool fallback) const {
  const auto stored = value(key);
  if (!stored) return fallback;
  // A store may hand back a real bool or its written form; other text, such as "1" or "TRUE",
  // gives the fallback.
  if (stored->typeId() == QMetaType::Bool) return stored->toBool();
  const QString written = stored->toString();
  if (written == "true") return true;
  if (written == "false") return false;
  return fallback;
}

std::optional<QString> Preferences::text(const QString& key) const {
  const auto stored = value(key);
  if (!stored) return std::nullopt;
  return stored->toString();
}

}  // namespace quorvex::ui
