#pragma once
// Plugin 3: tray icon and its context menu.

#include <QString>
#include <functional>
#include <vector>

#include "shell/plugins/plugin.hpp"

namespace quorvex::shell {

class Tray : public Plugin {
 public:
  static constexpr const char* kName = "tray_manager";
  const char* name() const override { return kName; }

  struct MenuItem {
    QString key;
    QString label;
    bool separator = false;
  };
  struct Listener {
    std::function<void()> leftPress;
    std::function<void()> rightPress;
    // The number the tray gave the item in setMenu (its index in the list).
    std::function<void(int itemNumber)> itemChosen;
  };

  // Shows the icon from an image file; returns false when it cannot be shown
  // (no system tray, unreadable file).
  virtual bool setIcon(const QString& iconFile) = 0;
  // Whether a system tray shows the icon now. A desktop without a tray host
  // has nowhere to bring a hidden window back from.
  virtual bool isAvailable() const = 0;
  virtual void setMenu(const std::vector<MenuItem>& items) = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void popUpMenu() = 0;
  // Removes the icon from the tray; the menu and the listener stay.
  virtual void destroy() = 0;
  // Replaces the listener; an empty listener unsubscribes.
  virtual void setListener(Listener listener) = 0;
};

}  // namespace quorvex::shell
