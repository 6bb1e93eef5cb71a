#pragma once
// The process title, by which system tools (ps, top) tell the service's
// processes apart.
//
// On Linux the title is set in two places: the thread name of the calling
// thread (prctl PR_SET_NAME, at most 15 bytes, what top shows) and, once
// init_proctitle has been called, the process's argument area (what ps
// shows; the title is cut to the space the original arguments took). The
// argument rewrite also hides the original arguments from other users.
// Elsewhere, or where the facility is missing, setproctitle does nothing
// and getproctitle gives "".
//
// Threads: calls are serialised internally; call init_proctitle once, from
// main, before other threads look at argv.

#include <string>
#include <string_view>

namespace ruvo::util {

// Hands the argument vector of main to the title facility. `argv` must be
// the one main received, alive for the whole process. A second call does
// nothing.
void init_proctitle(int argc, char** argv);

// True when the platform has no process-title facility (then the two calls
// below do nothing and give "").
bool no_setproctitle();

// Sets the process title to `ps_name`, unchanged (an empty title too).
void setproctitle(std::string_view ps_name);

// The current title: the last title set, or before any was set the
// process's own command line (its arguments joined by blanks); "" without
// the facility.
std::string getproctitle();

}  // namespace ruvo::util
