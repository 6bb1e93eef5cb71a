/*
 * Passes URLs straight to QDesktopServices and returns its answer; the plugin holds no state and
 * needs only the registry from the registrar.
 */
#include <QDesktopServices>

#include "shell/plugins/native_plugins.hpp"
#include "shell/plugins/url_launcher.hpp"

namespace quorvex::shell {
namespace {

class QtUrlLauncher final : public UrlLauncher {
 public:
  bool launch(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

}  // namespace

void registerUrlLauncherPlugin(const PluginRegistrar& registrar) {
  registrar.registry->add(std::make_unique<QtUrlLauncher>());
}

}  // namespace quorvex::shell
