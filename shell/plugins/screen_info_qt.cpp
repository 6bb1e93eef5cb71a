/*
 * Answers screen questions from Qt's live screen list at each call, so it stores nothing and does
 * not use the registrar's window.
 */
#include <QGuiApplication>
#include <QScreen>

#include "shell/plugins/native_plugins.hpp"
#include "shell/plugins/screen_info.hpp"

namespace quorvex::shell {
namespace {

class QtScreenInfo final : public ScreenInfo {
 public:
  QRect primaryVisibleArea() const override {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
  }

  double dpiAt(QPoint point) const override {
    const QScreen* screen = QGuiApplication::screenAt(point);
    // screenAt gives null for a point outside every display; the primary display's factor then
    // applies. A factor of 1.5 gives 144.
    if (!screen) screen = QGuiApplication::primaryScreen();
    // Physical DPI in the Windows sense: 96 times the scale factor.
    return screen ? 96.0 * screen->devicePixelRatio() : 96.0;
  }
};

}  // namespace

void registerScreenInfoPlugin(const PluginRegistrar& registrar) {
  registrar.registry->add(std::make_unique<QtScreenInfo>());
}

}  // namespace quorvex::shell
