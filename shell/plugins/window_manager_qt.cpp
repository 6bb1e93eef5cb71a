/*
 * Carries out window commands on the HostWindow through ordinary QWidget calls and passes the
 * listener's two callbacks on to it. The window is not owned: a QPointer turns null when it is
 * destroyed. Apart from waitUntilReadyToShow, the methods check that pointer first, so commands
 * then do nothing and queries answer false or an invalid size.
 */
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "shell/host_window.hpp"
#include "shell/plugins/native_plugins.hpp"
#include "shell/plugins/window_manager.hpp"

namespace quorvex::shell {
namespace {

class QtWindowManager final : public WindowManager {
 public:
  explicit QtWindowManager(HostWindow* window) : window_(window) {}

  void setPreventClose(bool on) override {
    if (window_) window_->setPreventClose(on);
  }
  void waitUntilReadyToShow(std::function<void()> ready) override {
    // A zero timer runs the callback on a later pass of the event loop, not inside this call. With
    // the window as context, the callback is dropped if the window is destroyed first.
    QTimer::singleShot(0, window_.data(), std::move(ready));
  }
  bool isFullScreen() const override { return window_ && window_->isFullScreen(); }
  void leaveFullScreen() override {
    // Clears just this one bit, so a window that was also maximized keeps that state; unmaximize
    // and restore work the same way.
    if (window_) window_->setWindowState(window_->windowState() & ~Qt::WindowFullScreen);
  }
  bool isMaximized() const override { return window_ && window_->isMaximized(); }
  void unmaximize() override {
    if (window_) window_->setWindowState(window_->windowState() & ~Qt::WindowMaximized);
  }
  bool isMinimized() const override { return window_ && window_->isMinimized(); }
  void restore() override {
    if (window_) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  }
  void setSize(QSize size) override {
    if (window_) window_->resize(size);
  }
  void center() override {
    if (!window_) return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame rectangle includes the title bar and borders, and move() places that same outer
    // corner. An 800x600 frame in an available area of 1920x1040 at the origin lands at (560,
    // 220).
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
  void setMinimumSize(QSize size) override {
    if (window_) window_->setMinimumSize(size);
  }
  void setSkipTaskbar(bool skip) override {
    // A tool window has no task bar entry; change the flag only when it
    // differs, since setting window flags hides a shown window.
    if (!window_ || window_->windowFlags().testFlag(Qt::Tool) == skip) return;
    // Must be read before the flag changes, as the window is hidden afterwards; one that was
    // already hidden stays hidden.
    const bool visible = window_->isVisible();
    window_->setWindowFlag(Qt::Tool, skip);
    if (visible) window_->show();
  }
  void setTitle(const QString& title) override {
    if (window_) window_->setWindowTitle(title);
  }
  void show() override {
    if (!window_) return;
    // show() alone would leave a minimised window minimised, so that state is cleared first.
    if (window_->isMinimized()) restore();
    window_->show();
    window_->raise();
    window_->activateWindow();
  }
  void hide() override {
    if (window_) window_->hide();
  }
  void minimize() override {
    if (window_) window_->showMinimized();
  }
  void focus() override {
    if (!window_) return;
    window_->raise();
    window_->activateWindow();
  }
  bool isVisible() const override { return window_ && window_->isVisible(); }
  bool isFocused() const override { return window_ && window_->isActiveWindow(); }
  void redraw() override {
    if (window_) window_->update();
  }
  QSize size() const override { return window_ ? window_->size() : QSize(); }
  void setListener(Listener listener) override {
    if (!window_) return;
    // Both handlers are replaced together, so an empty member of the listener is passed on as an
    // empty function.
    window_->setCloseRequestedHandler(std::move(listener.closeRequested));
    window_->setFocusHandler(std::move(listener.focused));
  }

 private:
  QPointer<HostWindow> window_;
};

}  // namespace

void registerWindowManagerPlugin(const PluginRegistrar& registrar) {
  registrar.registry->add(std::make_unique<QtWindowManager>(registrar.window));
}

}  // namespace quorvex::shell
