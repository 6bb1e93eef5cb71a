#pragma once
// Console control events that have no signal of their own. On Windows, closing
// the console window, logging off and shutting down end a console program
// without any signal; these become SIGTERM, so the installed signal handlers
// shut the service down as for a termination request. Ctrl+C and Ctrl+Break
// already arrive as SIGINT and SIGBREAK. Nothing to do elsewhere
// (console_events_posix.cpp, console_events_win.cpp).

namespace ruvo::server::detail {

// Idempotent; any thread.
void forward_console_close_events();

}  // namespace ruvo::server::detail
