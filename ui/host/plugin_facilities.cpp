/*
 * Forwards each desktop request to a shell plugin when there is one and otherwise falls back to
 * Qt, except for the tray, which then does nothing. Events travel the other way: the window and
 * tray register listeners that re-emit plugin events as Qt signals, and take them back in their
 * destructors.
 */
#include "ui/host/plugin_facilities.hpp"

#include <QDesktopServices>
#include <QFileDialog>

namespace quorvex::ui {

bool PluginUrlOpener::open(const QUrl& url) {
  return launcher_ ? launcher_->launch(url) : QDesktopServices::openUrl(url);
}

void PluginFolderPicker::pickFolder(const QString& startFolder, std::function<void(std::optional<QString>)> done) {
  if (selector_) {
    selector_->selectFolder(QString(), startFolder, std::move(done));
    return;
  }
  // The Qt dialog blocks, so here done runs before pickFolder() returns. An empty path means the
  // user cancelled and becomes nullopt.
  const QString folder = QFileDialog::getExistingDirectory(window_, QString(), startFolder);
  done(folder.isEmpty() ? std::nullopt : std::optional<QString>(folder));
}

PluginWindow::PluginWindow(shell::WindowManager* manager, QWidget* window, QObject* parent)
    : WindowControl(parent), manager_(manager), window_(window) {
  if (manager_) {
    manager_->setListener({[this] { emit closeRequested(); }, [this] { emit focused(); }});
  }
}

PluginWindow::~PluginWindow() {
  // The listeners capture this, so without clearing them the plugin could call into a destroyed
  // object.
  if (manager_) manager_->setListener({});
}

// Without a plugin, a window that has been deleted counts as not visible, since the QPointer is
// then null.
bool PluginWindow::isVisible() const { return manager_ ? manager_->isVisible() : window_ && window_->isVisible(); }
bool PluginWindow::isFocused() const { return manager_ ? manager_->isFocused() : window_ && window_->isActiveWindow(); }

void PluginWindow::show() {
  if (manager_) {
    manager_->show();
  } else if (window_) {
    window_->showNormal();
    window_->activateWindow();
  }
}

void PluginWindow::hide() {
  if (manager_) {
    manager_->hide();
  } else if (window_) {
    window_->hide();
  }
}

void PluginWindow::minimize() {
  if (manager_) {
    manager_->minimize();
  } else if (window_) {
    window_->showMinimized();
  }
}

void PluginWindow::focus() {
  if (manager_) {
    manager_->focus();
  } else if (window_) {
    window_->raise();
    window_->activateWindow();
  }
}

void PluginWindow::redraw() {
  if (manager_) {
    manager_->redraw();
  } else if (window_) {
    window_->update();
  }
}

PluginTray::PluginTray(shell::Tray* tray, QObject* parent) : TrayIcon(parent), tray_(tray) {
  if (tray_) {
    // The order matters: left press, right press, then the number of the chosen menu item.
    tray_->setListener({[this] { emit leftPressed(); }, [this] { emit rightPressed(); },
                        [this](int number) { emit itemChosen(number); }});
  }
}

PluginTray::~PluginTray() {
  if (tray_) tray_->setListener({});
}

void PluginTray::setIcon(const QString& iconFile) {
  if (tray_) tray_->setIcon(iconFile);
}

// False without a plugin, when the other calls do nothing.
bool PluginTray::isAvailable() const { return tray_ && tray_->isAvailable(); }

void PluginTray::setMenu(const std::vector<TrayMenuItem>& items) {
  if (!tray_) return;
  std::vector<shell::Tray::MenuItem> menu;
  // Fields are matched by position: key, label, separator.
  for (const TrayMenuItem& item : items) menu.push_back({item.key, item.label, item.separator});
  tray_->setMenu(menu);
}

void PluginTray::setToolTip(const QString& text) {
  if (tray_) tray_->setToolTip(text);
}

void PluginTray::popUpMenu() {
  if (tray_) tray_->popUpMenu();
}

void PluginTray::remove() {
  if (tray_) tray_->destroy();
}

}  // namespace quorvex::ui
