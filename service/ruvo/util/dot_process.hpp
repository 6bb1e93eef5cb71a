#pragma once
// Starting and awaiting the Graphviz "dot" program for the task-timing graph
// converter (task_timing.cpp). One implementation per platform
// (dot_process_posix.cpp, dot_process_win.cpp).

#include <cstdint>
#include <filesystem>

namespace ruvo::util::task_timing::detail {

// A started child process.
using DotProcess = std::intptr_t;

// Whether an executable "dot" is in a folder of the search path (PATH).
bool dot_on_search_path();

// Starts `dot -Tpng <graph>` with its standard output in `image` (created or
// emptied). Throws std::system_error when the image cannot be created or the
// program not started; `image` is then removed again, as an empty image would
// make later runs skip the graph.
DotProcess start_dot(const std::filesystem::path& graph, const std::filesystem::path& image);

// Waits for `process` to end and releases it.
void wait_for(DotProcess process);

}  // namespace ruvo::util::task_timing::detail
