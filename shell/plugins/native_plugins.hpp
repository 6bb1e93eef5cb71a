#pragma once
// Registration functions of the six native plugins, in the order the shell
// registers them. Each takes the registrar: the registry and the main window
// the plugin serves (the window outlives the registry's use).

#include "shell/plugins/plugin.hpp"

class QWidget;

namespace quorvex::shell {

class HostWindow;

struct PluginRegistrar {
  PluginRegistry* registry = nullptr;
  HostWindow* window = nullptr;
};

void registerFileSelectorPlugin(const PluginRegistrar& registrar);
void registerScreenInfoPlugin(const PluginRegistrar& registrar);
void registerTrayPlugin(const PluginRegistrar& registrar);
void registerUrlLauncherPlugin(const PluginRegistrar& registrar);
void registerWindowManagerPlugin(const PluginRegistrar& registrar);
void registerSingleInstancePlugin(const PluginRegistrar& registrar);

// Registers all six in the fixed order: file and folder selection, screen
// information, tray, URL opening, window management, single-instance check.
void registerNativePlugins(PluginRegistry& registry, HostWindow* window);

}  // namespace quorvex::shell
