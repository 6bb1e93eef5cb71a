#pragma once
// Finding the plot files in the plot folders of config.yaml. A plot file is
// recognised by its name ending ".planet" alone (on Windows in any letter
// case); names beginning with "._" are never plot files. Logs to
// "ruvo.plotting.util". Synchronous, stateless, any thread (the plot manager
// calls get_plot_filenames on its refresh thread at every pass).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "ruvo/util/ordered_map.hpp"

namespace ruvo::plotting {

// Plot folder (canonical form of a `directories` entry) -> plot files in it,
// folders in the order of `directories`. An entry resolving to a folder seen
// before, as the platform compares paths (util::path_identity_key: on
// Windows without regard to letter case), keeps the first entry's place and
// form and gets the later scan.
using PlotFilenames = util::OrderedMap<std::filesystem::path, std::vector<std::filesystem::path>>;

// Loads config.yaml (recursive_scan and recursive_follow_links at the top
// level, both false when absent) and lists every plot folder with
// get_filenames. A folder that cannot be resolved is logged ("Failed to
// resolve <entry>") and left out. Errors of loading config.yaml (a missing
// file: ruvo::ValueError "Config not found") and a missing `directories`
// (ruvo::KeyError) propagate.
PlotFilenames get_plot_filenames(const std::filesystem::path& root_path);

// The plot files of one folder, in the order the search finds them:
// - neither flag: the regular files (links to files count, under the link's
//   path) directly in the folder;
// - recursive: the same in every folder below too, without entering linked
//   folders and skipping folders that may not be read;
// - recursive and follow_links: every folder below, linked ones included,
//   skipping names that begin with "."; each file by its canonical path.
//   Folders are recognised by device and inode, so each is searched once
//   and link loops end.
// Never fails: a missing folder ("Directory: <dir> does not exist."), a
// failed existence check ("Error checking if directory <dir> exists: ...")
// or a failed search ("Error reading directory <dir> <error>") is logged at
// warning level and gives an empty list (the link-following search keeps
// what it found before the error).
std::vector<std::filesystem::path> get_filenames(const std::filesystem::path& directory, bool recursive,
                                                 bool follow_links);

// Logs at warning level every plot id (the part after the last "-" of a name
// ending in "-<64 hex digits>.plot") that more than one path carries, and
// every path without such an id. Reports only by log.
void find_duplicate_plot_IDs(const std::optional<std::vector<std::filesystem::path>>& all_filenames = std::nullopt);

// ruvo::ValueError when `k` is below config.yaml's min_mainnet_k_size
// without `override_k`, or below 25 with it. A missing min_mainnet_k_size:
// ruvo::KeyError.
void validate_plot_size(const std::filesystem::path& root_path, std::int64_t k, bool override_k);

}  // namespace ruvo::plotting
