/*
 * Packs the registry and the main window into one local registrar and hands it to each
 * registration function in turn.
 */
#include "shell/plugins/native_plugins.hpp"

namespace quorvex::shell {

void registerNativePlugins(PluginRegistry& registry, HostWindow* window) {
  const PluginRegistrar registrar{&registry, window};
  registerFileSelectorPlugin(registrar);
  registerScreenInfoPlugin(registrar);
  registerTrayPlugin(registrar);
  registerUrlLauncherPlugin(registrar);
  registerWindowManagerPlugin(registrar);
  registerSingleInstancePlugin(registrar);
}

}  // namespace quorvex::shell
