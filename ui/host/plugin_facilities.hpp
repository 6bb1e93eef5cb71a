/*
 * Declares four adapters that put the shell's plugins behind the interfaces the rest of the user
 * interface uses. Each gets its plugin as a plain pointer that may be null, does not own it and
 * tests it on each call. The plugin must therefore outlive its adapter.
 */
#pragma once
// The user interface's desktop facilities over the shell's native plugins.
// A missing plugin leaves a facility that does the plain Qt equivalent.

#include <QPointer>
#include <QWidget>

#include "shell/plugins/file_selector.hpp"
#include "shell/plugins/tray.hpp"
#include "shell/plugins/url_launcher.hpp"
#include "shell/plugins/window_manager.hpp"
#include "ui/core/desktop.hpp"

namespace quorvex::ui {

class PluginUrlOpener final : public UrlOpener {
 public:
  explicit PluginUrlOpener(shell::UrlLauncher* launcher) : launcher_(launcher) {}
  bool open(const QUrl& url) override;

 private:
  shell::UrlLauncher* launcher_;
};

class PluginFolderPicker final : public FolderPicker {
 public:
  PluginFolderPicker(shell::FileSelector* selector, QWidget* window) : selector_(selector), window_(window) {}
  void pickFolder(const QString& startFolder, std::function<void(std::optional<QString>)> done) override;

 private:
  shell::FileSelector* selector_;
  // A QPointer because the widget is not owned here and may be deleted first; it then reads as
  // null.
  QPointer<QWidget> window_;
};

class PluginWindow final : public WindowControl {
 public:
  PluginWindow(shell::WindowManager* manager, QWidget* window, QObject* parent);
  ~PluginWindow() override;
  bool isVisible() const override;
  bool isFocused() const override;
  void show() override;
  void hide() override;
  void minimize() override;
  void focus() override;
  void redraw() override;
  // Null when the plugin is missing, so callers must check it.
  shell::WindowManager* manager() const { return manager_; }

 private:
  shell::WindowManager* manager_;
  QPointer<QWidget> window_;
};

// Has no Qt fallback: without a plugin its calls do nothing and isAvailable() is false.
class PluginTray final : public TrayIcon {
 public:
  PluginTray(shell::Tray* tray, QObject* parent);
  ~PluginTray() override;
  void setIcon(const QString& iconFile) override;
  bool isAvailable() const override;
  void setMenu(const std::vector<TrayMenuItem>& items) override;
  void setToolTip(const QString& text) override;
  void popUpMenu() override;
  void remove() override;

 private:
  shell::Tray* tray_;
};

}  // namespace quorvex::ui
