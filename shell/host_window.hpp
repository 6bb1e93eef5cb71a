#pragma once
// The shell's top-level window: created hidden, DPI-scaled, with the engine's
// view as its child content. The user interface shows it when it is ready.

#include <QWidget>
#include <functional>
#include <memory>

#include "shell/engine.hpp"
#include "shell/engine_project.hpp"

namespace quorvex::shell {

class HostWindow : public QWidget {
 public:
  explicit HostWindow(const EngineProject& project);
  ~HostWindow() override;

  // Creates the hidden window at the origin and size (logical pixels, scaled
  // for the monitor's DPI), then the content: engine, plugins, view. False
  // when the engine or its view cannot be made. A second call first destroys
  // the earlier content.
  bool openWindow(const QString& title, QPoint origin, QSize size);
  // When true, closing the window ends the event loop.
  void quitOnClose(bool quit) { quitOnClose_ = quit; }
  void destroyNativeWindow();

  // Used by the window-management plugin.
  void setPreventClose(bool on) { preventClose_ = on; }
  void setCloseRequestedHandler(std::function<void()> handler) { onCloseRequested_ = std::move(handler); }
  void setFocusHandler(std::function<void()> handler) { onFocus_ = std::move(handler); }

  // The content; null before openWindow or after a failed one.
  ViewController* viewController() const { return controller_.get(); }
  // The number of live HostWindow objects.
  static int liveWindows();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool createContent();
  void destroyContent();
  void attachChild(QWidget* content);

  EngineProject project_;
  std::unique_ptr<ViewController> controller_;
  bool quitOnClose_ = false;
  bool preventClose_ = false;
  std::function<void()> onCloseRequested_;
  std::function<void()> onFocus_;
};

}  // namespace quorvex::shell
