#pragma once
// Native plugins of the shell and the registry through which the user
// interface library reaches them.
//
// A plugin is a plain C++ object owned by the registry; the interfaces are
// abstract classes in this folder (no Qt meta-objects, so the shell and the
// loaded library share one definition through the shell's exported symbols).
// Every plugin is used on the GUI thread only. Header-only, so the library
// needs no link-time symbol of the shell.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quorvex::shell {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name under which the plugin is registered.
  virtual const char* name() const = 0;
};

class PluginRegistry {
 public:
  PluginRegistry() = default;
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // Takes ownership. A second plugin of an existing name replaces the first.
  void add(std::unique_ptr<Plugin> plugin) {
    auto same = std::find_if(plugins_.begin(), plugins_.end(), [&](const auto& p) {
      return std::string(p->name()) == plugin->name();
    });
    if (same != plugins_.end()) {
      *same = std::move(plugin);
    } else {
      plugins_.push_back(std::move(plugin));
    }
  }

  // The plugin of that name and interface, or nullptr when none is registered.
  template <typename Interface>
  Interface* get(const std::string& name) const {
    return dynamic_cast<Interface*>(find(name));
  }

  Plugin* find(const std::string& name) const {
    for (const auto& plugin : plugins_) {
      if (name == plugin->name()) return plugin.get();
    }
    return nullptr;
  }

  // Names in registration order.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& plugin : plugins_) result.emplace_back(plugin->name());
    return result;
  }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace quorvex::shell
