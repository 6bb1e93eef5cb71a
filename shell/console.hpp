#pragma once
// Process set-up of the GUI program that differs by platform.

namespace quorvex::shell {

// Windows: attaches to the parent's console, or allocates one when a debugger
// is present, and routes standard output and error to it. Elsewhere the
// program keeps the terminal it was started from; without XDG_RUNTIME_DIR it
// names the private runtime folder that Qt would fall back to.
// On Windows it also enters the single-threaded COM apartment of the GUI thread.
void preparePlatform();

// After the event loop: Windows leaves the COM apartment again.
void finishPlatform();

}  // namespace quorvex::shell
