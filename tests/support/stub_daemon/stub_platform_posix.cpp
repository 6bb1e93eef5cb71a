/*
 * Installs the handler for SIGTERM through sigaction, with no flags set, and reads the process id.
 */
#include <signal.h>
#include <unistd.h>

#include "stub_platform.hpp"

namespace quorvex::test::stub {

void onTerminateRequest(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigaction(SIGTERM, &action, nullptr);
}

long processId() { return static_cast<long>(::getpid()); }

}  // namespace quorvex::test::stub
