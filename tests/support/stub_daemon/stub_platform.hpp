#pragma once
// What the stand-in service program needs of its platform.

namespace quorvex::test::stub {

// Calls `handler` when the process is asked to end (SIGTERM). Windows has no
// such request for a console program: it is ended outright.
void onTerminateRequest(void (*handler)(int));
long processId();

}  // namespace quorvex::test::stub
