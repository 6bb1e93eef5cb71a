#pragma once
// The UI engine as the shell sees it: the loaded user interface library and
// the view it draws into.

#include <QLibrary>
#include <QString>
#include <memory>

#include "shell/engine_project.hpp"
#include "shell/plugins/plugin.hpp"
#include "shell/shell_api.hpp"

class QWidget;

namespace quorvex::shell {

// Loads the user interface library of a project and resolves its entry.
// Lives on the GUI thread; the library stays loaded until the engine dies.
class Engine {
 public:
  explicit Engine(const EngineProject& project);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // False when the library or its entry could not be found; error() says why.
  bool ok() const { return entry_ != nullptr; }
  QString error() const { return error_; }
  const EngineProject& project() const { return project_; }
  PluginRegistry& plugins() { return plugins_; }

  // Calls the library's entry with the context; the library's return value.
  int run(const HostContext& context);

 private:
  EngineProject project_;
  QLibrary library_;
  AppEntryFunction entry_ = nullptr;
  QString error_;
  PluginRegistry plugins_;
};

// Owns an engine and its view. Failure shows as a missing engine or view.
class ViewController {
 public:
  ViewController(int width, int height, const EngineProject& project);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  Engine* engine() const { return engine_.get(); }
  QWidget* view() const { return view_.get(); }

 private:
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<QWidget> view_;
};

}  // namespace quorvex::shell
