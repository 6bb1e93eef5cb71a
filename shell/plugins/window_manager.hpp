#pragma once
// Plugin 5: management of the main window.

#include <QSize>
#include <QString>
#include <functional>

#include "shell/plugins/plugin.hpp"

namespace quorvex::shell {

class WindowManager : public Plugin {
 public:
  static constexpr const char* kName = "window_manager";
  const char* name() const override { return kName; }

  struct Listener {
    // The close button was pressed while close is prevented.
    std::function<void()> closeRequested;
    std::function<void()> focused;
  };

  // When on, the close button no longer closes the window; it reports
  // closeRequested instead.
  virtual void setPreventClose(bool on) = 0;
  // Runs `ready` on the GUI thread once the window can be shown.
  virtual void waitUntilReadyToShow(std::function<void()> ready) = 0;
  virtual bool isFullScreen() const = 0;
  virtual void leaveFullScreen() = 0;
  virtual bool isMaximized() const = 0;
  virtual void unmaximize() = 0;
  virtual bool isMinimized() const = 0;
  virtual void restore() = 0;
  // Sizes are logical pixels.
  virtual void setSize(QSize size) = 0;
  virtual void center() = 0;
  virtual void setMinimumSize(QSize size) = 0;
  virtual void setSkipTaskbar(bool skip) = 0;
  virtual void setTitle(const QString& title) = 0;
  // Shows the window active, restoring it first when it is minimised.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void focus() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isFocused() const = 0;
  virtual void redraw() = 0;
  virtual QSize size() const = 0;
  virtual void setListener(Listener listener) = 0;
};

}  // namespace quorvex::shell
