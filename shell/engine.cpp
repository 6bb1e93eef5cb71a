/*
 * Loads the user interface library, finds its entry and pairs the engine with the widget it draws
 * into. Failures are not thrown: the engine keeps a null entry and an error text, and the view
 * controller turns that into a missing engine and view, which its owner has to check.
 */
#include "shell/engine.hpp"

#include <QWidget>

namespace quorvex::shell {

Engine::Engine(const EngineProject& project)
    : project_(project), library_(EngineProject::resolve(project.aotLibraryPath)) {
  // Unresolved references fail the load now, not at the first call.
  library_.setLoadHints(QLibrary::ResolveAllSymbolsHint);
  if (!library_.load()) {
    error_ = library_.errorString();
    return;
  }
  const QByteArray symbol =
      project.entryPointName.isEmpty() ? QByteArray(kAppEntrySymbol) : project.entryPointName.toUtf8();
  entry_ = reinterpret_cast<AppEntryFunction>(library_.resolve(symbol.constData()));
  if (entry_ == nullptr) error_ = library_.errorString();
}

int Engine::run(const HostContext& context) {
  // Without an entry the result is 1, which the caller treats like a failure reported by the
  // library itself.
  if (entry_ == nullptr) return 1;
  return entry_(&context);
}

ViewController::ViewController(int width, int height, const EngineProject& project)
    : engine_(std::make_unique<Engine>(project)) {
  if (!engine_->ok()) {
    // The error text belongs to the engine, so it is logged before the engine is dropped.
    qWarning("quorvex: cannot load the user interface: %s", qPrintable(engine_->error()));
    engine_.reset();
    return;
  }
  view_ = std::make_unique<QWidget>();
  view_->setObjectName("engineView");
  view_->resize(width, height);
}

ViewController::~ViewController() {
  // The view goes before the engine whose library drew into it.
  view_.reset();
  engine_.reset();
}

}  // namespace quorvex::shell
