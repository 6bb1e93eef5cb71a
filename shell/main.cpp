// The desktop shell: creates the hidden main window with the user interface
// library as its content and runs the event loop. The user interface shows the
// window when it is ready and ends the process at exit.
#include <QApplication>
#include <memory>

#include "shell/console.hpp"
#include "shell/engine_project.hpp"
#include "shell/host_window.hpp"
#include "shell/program_identity.hpp"
#include "shell/shell_arguments.hpp"

int main(int argc, char** argv) {
  // Taken before QApplication removes the options it knows from argv: the
  // user interface gets the command line unchanged.
  const QStringList arguments = quorvex::shell::shellArguments(argc, argv);

  quorvex::shell::preparePlatform();
  QApplication application(argc, argv);
  quorvex::shell::applyProgramIdentity(QUORVEX_PRODUCT_VERSION);
  // The window hides into the tray; closing it must not end the product.
  QApplication::setQuitOnLastWindowClosed(false);

  quorvex::shell::EngineProject project("data");
  project.entryPointArguments = arguments;

  auto window = std::make_unique<quorvex::shell::HostWindow>(project);
  if (!window->openWindow("quorvex", QPoint(10, 10), QSize(1280, 720))) {
    window.reset();
    return 1;
  }
  window->quitOnClose(true);
  const int code = QApplication::exec();
  quorvex::shell::finishPlatform();
  window.reset();
  return code;
}
