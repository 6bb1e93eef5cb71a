/*
 * Places the top-level window on its screen and builds, starts and tears down its content. Opening
 * the window creates the engine and view, registers the plugins and attaches the view, and only
 * then queues the library's entry for the event loop. Close and activation events are passed to
 * the handlers set on the window.
 */
#include "shell/host_window.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "shell/plugins/native_plugins.hpp"
#include "shell/window_scaling.hpp"

namespace quorvex::shell {
namespace {
int liveCount = 0;
}

HostWindow::HostWindow(const EngineProject& project) : project_(project) { ++liveCount; }

HostWindow::~HostWindow() {
  --liveCount;
  destroyNativeWindow();
}

int HostWindow::liveWindows() { return liveCount; }

bool HostWindow::openWindow(const QString& title, QPoint origin, QSize size) {
  destroyNativeWindow();
  setWindowTitle(title);
  // An origin outside every screen falls back to the primary one, and without any screen the ratio
  // stays 1.
  const QScreen* screen = QGuiApplication::screenAt(origin);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const double ratio = screen ? screen->devicePixelRatio() : 1.0;
  // Qt positions top-level windows in device-independent pixels, so the
  // physical geometry for the monitor is divided by its pixel ratio again.
  const QRect physical = scaledGeometry(origin, size, 96.0 * ratio);
  // With a ratio of 1.5 the geometry is asked for at 144 DPI, and a physical width of 1920 becomes
  // 1280 here; the casts drop fractions.
  setGeometry(QRect(static_cast<int>(physical.x() / ratio), static_cast<int>(physical.y() / ratio),
                    static_cast<int>(physical.width() / ratio),
                    static_cast<int>(physical.height() / ratio)));
  setAttribute(Qt::WA_DontShowOnScreen, false);
  return createContent();
}

void HostWindow::destroyNativeWindow() { destroyContent(); }

bool HostWindow::createContent() {
  const qreal ratio = devicePixelRatioF();
  controller_ = std::make_unique<ViewController>(static_cast<int>(width() * ratio),
                                                 static_cast<int>(height() * ratio), project_);
  if (controller_->engine() == nullptr || controller_->view() == nullptr) return false;
  // The plugins must be in the registry before the entry runs, because the context hands that
  // registry to the library.
  registerNativePlugins(controller_->engine()->plugins(), this);
  attachChild(controller_->view());

  // The engine runs its entry inside the event loop, as the engine of a
  // native shell starts its program once the loop runs.
  QTimer::singleShot(0, this, [this] {
    // The content may have been destroyed between queuing and this call; if the window itself is
    // gone, Qt drops the call.
    if (!controller_ || !controller_->engine()) return;
    // The context lives only for the duration of the run call, so a pointer to it must not be
    // kept.
    HostContext context;
    context.window = this;
    context.view = controller_->view();
    context.plugins = &controller_->engine()->plugins();
    context.arguments = project_.entryPointArguments;
    context.assetsPath = EngineProject::resolve(project_.assetsPath);
    if (controller_->engine()->run(context) != 0) QCoreApplication::exit(1);
  });
  return true;
}

void HostWindow::destroyContent() {
  if (!controller_) return;
  // While attached, the view is both owned by the controller and a child of this window.
  // Unparenting it first leaves the controller as the only one to delete it.
  if (controller_->view()) controller_->view()->setParent(nullptr);
  controller_.reset();
  // A widget takes no second layout while it has one, so the old one must go before attachChild
  // can install another.
  delete layout();
}

void HostWindow::attachChild(QWidget* content) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(content);
  content->setFocus();
}

// Preventing the close takes precedence over quitting: a refused close only tells the handler, and
// the event loop goes on.
void HostWindow::closeEvent(QCloseEvent* event) {
  if (preventClose_) {
    event->ignore();
    if (onCloseRequested_) onCloseRequested_();
    return;
  }
  event->accept();
  if (quitOnClose_) QCoreApplication::quit();
}

void HostWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Qt sends this event on losing activation too, so the window's state is checked to report only
  // the gain.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && onFocus_) onFocus_();
}

}  // namespace quorvex::shell
