#pragma once
// Start at log-in: an XDG autostart entry on Linux
// ($XDG_CONFIG_HOME/autostart/<name>.desktop), the registry Run key on Windows.

#include "ui/core/desktop.hpp"

namespace quorvex::ui {

class DesktopAutostart final : public Autostart {
 public:
  void setup(const QString& appName, const QString& programPath) override;
  bool isEnabled() override;
  void setEnabled(bool enabled) override;

 private:
  QString appName_;
  QString programPath_;
};

}  // namespace quorvex::ui
