#pragma once
// Facilities of the desktop: URL opening, folder picking, start at log-in, the
// main window, the tray and the end of the process. All on the GUI thread.

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

namespace quorvex::ui {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Web pages in the browser, file URLs in the file manager; false on failure.
  virtual bool open(const QUrl& url) = 0;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // The platform's folder dialog, opened in `startFolder`, without a title;
  // nullopt on cancel.
  virtual void pickFolder(const QString& startFolder, std::function<void(std::optional<QString>)> done) = 0;
};

// Start at log-in of the running program. Failures throw std::runtime_error.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // Prepares the entry's name and program; enables nothing.
  virtual void setup(const QString& appName, const QString& programPath) = 0;
  virtual bool isEnabled() = 0;
  virtual void setEnabled(bool enabled) = 0;
};

class WindowControl : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool isVisible() const = 0;
  virtual bool isFocused() const = 0;
  // Shows the window active, restoring it first when minimised.
  virtual void show() = 0;
  virtual void hide() = 0;
  // To the task bar: the way out of sight that needs no tray to come back.
  virtual void minimize() = 0;
  virtual void focus() = 0;
  virtual void redraw() = 0;

 signals:
  void closeRequested();
  void focused();
};

struct TrayMenuItem {
  QString key;
  QString label;
  bool separator = false;
};

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void setIcon(const QString& iconFile) = 0;
  // Whether a system tray shows the icon now (false without a tray host).
  virtual bool isAvailable() const = 0;
  // Items get the numbers 0, 1, ... in list order.
  virtual void setMenu(const std::vector<TrayMenuItem>& items) = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void popUpMenu() = 0;
  virtual void remove() = 0;

 signals:
  void leftPressed();
  void rightPressed();
  void itemChosen(int itemNumber);
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Ends the product with the exit code (the event loop ends, the shell returns it).
  virtual void exitProcess(int code) = 0;
};

}  // namespace quorvex::ui
