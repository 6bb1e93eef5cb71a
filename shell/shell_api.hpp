#pragma once
// The contract between the desktop shell and the user interface library
// (data/app.so). Both sides are built by one compiler against one Qt, so the
// contract is plain C++: the shell fills a HostContext and calls the
// library's exported entry with it once, on the GUI thread, from inside the
// running event loop.

#include <QString>
#include <QStringList>

class QWidget;

namespace quorvex::shell {

class PluginRegistry;

struct HostContext {
  // The top-level window, created hidden by the shell. Owned by the shell and
  // alive until the event loop has ended.
  QWidget* window = nullptr;
  // The engine's view: the window's child content, into which the user
  // interface puts its own widgets. Owned by the window.
  QWidget* view = nullptr;
  // The six native plugins, registered before the entry runs. Owned by the shell.
  PluginRegistry* plugins = nullptr;
  // The shell's command-line arguments after the program path, UTF-8, in order.
  QStringList arguments;
  // Absolute path of the user interface's asset folder (data/ui_assets).
  QString assetsPath;
};

// Signature and name of the entry function that app.so exports. It returns 0
// when the user interface runs; any other value makes the shell end with 1.
using AppEntryFunction = int (*)(const HostContext* context);
inline constexpr const char* kAppEntrySymbol = "quorvex_app_entry";

}  // namespace quorvex::shell
