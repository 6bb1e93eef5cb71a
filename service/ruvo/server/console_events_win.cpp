#include "ruvo/server/console_events.hpp"

#include <windows.h>

#include <csignal>
#include <mutex>

namespace ruvo::server::detail {

namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The C runtime calls the SIGTERM handler (Asio's, which only wakes the
      // event loop) on this thread. Windows ends the process once this
      // function returns, so the shutdown gets the few seconds it allows.
      std::raise(SIGTERM);
      ::Sleep(4000);
      return TRUE;
    default:
      return FALSE;  // Ctrl+C and Ctrl+Break: the C runtime's SIGINT and SIGBREAK
  }
}

}  // namespace

void forward_console_close_events() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace ruvo::server::detail
