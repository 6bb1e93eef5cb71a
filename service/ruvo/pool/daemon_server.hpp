#pragma once
// Where a running service keeps its launch lock: a path in the root folder
// named after the service, through which Lockfile locks "<name>.lock" beside
// it. Pure function; any thread.

#include <filesystem>
#include <string_view>

namespace ruvo::pool {

// `root_path` joined with `service` in which every blank and then every "/"
// became "-" ("Quorvex" -> <root>/Quorvex; "a b/c" -> <root>/a-b-c). Creates
// and locks nothing.
std::filesystem::path service_launch_lock_path(const std::filesystem::path& root_path, std::string_view service);

}  // namespace ruvo::pool
