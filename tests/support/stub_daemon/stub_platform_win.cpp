/*
 * Drops the handler uncalled and takes the process id from Win32.
 */
#include <windows.h>

#include "stub_platform.hpp"

namespace quorvex::test::stub {

void onTerminateRequest(void (*)(int)) {}

long processId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace quorvex::test::stub
