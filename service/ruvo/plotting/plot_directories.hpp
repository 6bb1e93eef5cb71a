#pragma once
// Plot folders and harvester settings in the service's config.yaml (directly
// in the root folder, guarded by config.yaml.lock beside it):
//   directories             top level: list of plot folder texts
//   recursive_scan          top level: search sub-folders (see plot_discovery.hpp)
//   recursive_follow_links  top level: descend into linked folders when recursive
//   harvester               section of decompressor and refresh settings
// Readers load the file under its lock with retries; editors hold the lock
// from before the read until after the atomic write. A missing config.yaml
// is ruvo::ValueError("Config not found") (never a request to end the
// process: these run on any thread). A missing `directories` key or
// `harvester` section is ruvo::KeyError naming the key. Values are passed on
// as the YAML reader gives them. Canonical form of a folder: absolute,
// normalised, links resolved (the folder need not exist). Logs to
// "ruvo.plotting.util". Synchronous, stateless, any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "ruvo/plotting/plot_records.hpp"

namespace ruvo::plotting {

// The texts of `directories` (of `config`, or of config.yaml when none is
// given): a null, false or empty value gives an empty list. An entry that is
// not a text, or a value that is no list: ruvo::TypeError.
std::vector<std::string> get_plot_directories(const std::filesystem::path& root_path,
                                              const std::optional<YAML::Node>& config = std::nullopt);

// Appends the canonical text of `str_path` to `directories` and saves;
// returns the saved tree. Fails (file untouched) with ruvo::ValueError
// "Path doesn't exist: <path>", "Path is not a directory: <path>" (both
// before the lock) or "Path already added: <path>" (exact text comparison).
YAML::Node add_plot_directory(const std::filesystem::path& root_path, const std::string& str_path);

// Removes the first entry equal to `str_path` as text, rewrites every other
// entry in canonical form, removes the first one equal to `str_path`'s
// canonical form, and saves (also when nothing matched).
void remove_plot_directory(const std::filesystem::path& root_path, const std::string& str_path);

// Deletes the plot file when it exists; errors of the test or the deletion
// propagate (std::filesystem::filesystem_error).
void remove_plot(const std::filesystem::path& path);

// A new mapping, in this order: use_gpu_harvesting, gpu_index,
// enforce_gpu_index, disable_cpu_affinity, parallel_decompressor_count,
// decompressor_thread_count, recursive_plot_scan (each the section's value,
// null included, else its default) and plots_refresh_parameter (the
// section's value unless absent or null, else the four defaults).
YAML::Node get_harvester_config(const std::filesystem::path& root_path);

// Settings to store in the `harvester` section; absent ones are left alone.
struct HarvesterConfigUpdate {
  std::optional<bool> use_gpu_harvesting;
  std::optional<int> gpu_index;
  std::optional<bool> enforce_gpu_index;
  std::optional<bool> disable_cpu_affinity;
  std::optional<int> parallel_decompressor_count;
  std::optional<int> decompressor_thread_count;
  std::optional<bool> recursive_plot_scan;
  std::optional<PlotsRefreshParameter> refresh_parameter;  // stored as plots_refresh_parameter
};

// Writes the given settings into `harvester` and saves (also when none is
// given). A setting given without a `harvester` section: ruvo::KeyError.
void update_harvester_config(const std::filesystem::path& root_path, const HarvesterConfigUpdate& update);

namespace detail {
// True for a path that exists; false where the error means it cannot be
// there (not found, not a folder, a link loop, a name too long); other
// errors: std::filesystem::filesystem_error.
bool path_exists(const std::filesystem::path& path);
// The truth value of a configuration value (null, false, 0 and "" are false).
bool yaml_truth(const YAML::Node& node);
// The loaded config.yaml of the root folder.
YAML::Node load_service_config(const std::filesystem::path& root_path);
}  // namespace detail

}  // namespace ruvo::plotting
