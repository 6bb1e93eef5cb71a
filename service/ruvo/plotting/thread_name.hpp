#pragma once
// Naming the calling thread, so thread lists and debuggers show what a
// thread is for ("plot-refresh", "plot-process-3"). Best effort: a name the
// platform refuses (too long, unsupported) is cut or ignored, never an error.

#include <string>

namespace ruvo::plotting {

void set_current_thread_name(const std::string& name) noexcept;

// The calling thread's name as set above ("" when it has none or the
// platform cannot tell).
std::string current_thread_name();

}  // namespace ruvo::plotting
