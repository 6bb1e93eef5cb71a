/*
 * Drives a QSystemTrayIcon and turns its clicks and menu choices into calls to one stored
 * listener. The signal handlers read listener_ when the event arrives, so a new listener also
 * serves a menu built earlier, and an empty callback is skipped. A right press only informs the
 * listener; the menu opens through popUpMenu.
 */
#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/plugins/native_plugins.hpp"
#include "shell/plugins/tray.hpp"

namespace quorvex::shell {
namespace {

class QtTray final : public Tray {
 public:
  QtTray() {
    QObject::connect(&icon_, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) {
                         if (listener_.leftPress) listener_.leftPress();
                       } else if (reason == QSystemTrayIcon::Context) {
                         if (listener_.rightPress) listener_.rightPress();
                       }
                     });
  }

  bool setIcon(const QString& iconFile) override {
    const QIcon icon(iconFile);
    if (icon.isNull()) return false;
    icon_.setIcon(icon);
    icon_.show();
    // Without a system tray this returns false although the icon is already set and marked
    // visible; a null icon returned earlier and left the current one in place.
    return QSystemTrayIcon::isSystemTrayAvailable();
  }

  bool isAvailable() const override {
    return icon_.isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
  }

  void setMenu(const std::vector<MenuItem>& items) override {
    // Clearing deletes the actions the menu owns along with their connections, so numbers from the
    // previous list can no longer be reported.
    menu_.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].separator) {
        menu_.addSeparator();
        continue;
      }
      QAction* action = menu_.addAction(items[i].label);
      // Separators use up a number too: for an item, a separator and an item, the two choices
      // report 0 and 2.
      const int number = static_cast<int>(i);
      QObject::connect(action, &QAction::triggered, [this, number] {
        if (listener_.itemChosen) listener_.itemChosen(number);
      });
    }
    // The controller pops the menu up itself on a right press, so the icon
    // does not get the menu as its automatic context menu.
  }

  void setToolTip(const QString& text) override { icon_.setToolTip(text); }

  void popUpMenu() override { menu_.popup(QCursor::pos()); }

  void destroy() override { icon_.hide(); }

  void setListener(Listener listener) override { listener_ = std::move(listener); }

 private:
  QSystemTrayIcon icon_;
  QMenu menu_;
  Listener listener_;
};

}  // namespace

void registerTrayPlugin(const PluginRegistrar& registrar) {
  registrar.registry->add(std::make_unique<QtTray>());
}

}  // namespace quorvex::shell
