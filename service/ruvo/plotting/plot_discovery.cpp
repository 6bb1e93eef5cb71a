/*
 * Finds plot files by walking the folders named in config.yaml, and also reports shared plot ids
 * and checks a plot size against the configured minimum. get_plot_filenames reads the scan flags
 * and the folder list from one loaded tree, resolves the entries and hands the folders to
 * get_filenames. That function picks one of two searches and turns their exceptions into log
 * lines, so one bad folder does not stop the pass over the others. Nothing is kept between calls,
 * and a later pass sees the disk and the config as they are then.
 */
#include "ruvo/plotting/plot_discovery.hpp"

#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/plotting/file_name_text.hpp"
#include "ruvo/plotting/folder_identity.hpp"
#include "ruvo/plotting/plot_directories.hpp"
#include "ruvo/util/default_root.hpp"
#include "ruvo/util/log_exceptions.hpp"
#include "ruvo/util/path_identity.hpp"
#include "base/path_text.hpp"
#include "ruvo/util/pyrepr.hpp"

namespace ruvo::plotting {

namespace fs = std::filesystem;

namespace {

ruvo::Logger log() { return ruvo::get_logger("ruvo.plotting.util"); }

constexpr std::string_view kPlotSuffix = ".planet";

bool has_plot_suffix(const std::string& name) {
  // Must come before the subtraction below: for a name shorter than the suffix the unsigned
  // difference would wrap to a huge offset, and substr would throw.
  if (name.size() < kPlotSuffix.size()) return false;
  return file_name_text_matches(std::string_view(name).substr(name.size() - kPlotSuffix.size()), kPlotSuffix);
}

// The "._" test applies to the start of the name only: "._a.planet" is refused, while ".x.planet"
// passes.
bool is_plot_name(const std::string& name) { return has_plot_suffix(name) && !name.starts_with("._"); }

// Follows links to their target. When the status cannot be read, the result is a type other than
// regular file, so a dangling link or unreadable path counts as no file and nothing is thrown.
bool is_regular_file_quietly(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}


// Recursive search that enters linked folders: each folder's plot files,
// then its sub-folders depth first, in listing order. Names beginning with
// "." are skipped; a folder that cannot be listed is skipped; each folder is
// entered once, so link loops end.
void search_following_links(const fs::path& directory, std::vector<fs::path>& result) {
  // Identities of the folders already entered. The start folder goes in first, so a link below it
  // that leads back up, such as plots/sub/loop to plots, is recognised when it comes off the
  // stack.
  std::set<std::pair<std::uint64_t, std::uint64_t>> visited;
  std::vector<fs::path> pending = {directory};
  while (!pending.empty()) {
    // Taken out of the vector before pop_back destroys the element; later pushes may also move the
    // storage.
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    const auto identity = folder_identity(folder);
    // A folder without an identity is skipped as well, because without one a loop through it could
    // not be detected.
    if (!identity || !visited.insert(*identity).second) continue;
    std::vector<fs::path> subfolders;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
      log()->debug("get_filenames: cannot list {}: {}", util::path_to_utf8(folder), error.message());
      continue;
    }
    // On an error increment turns the iterator into the end iterator, so the loop stops by itself.
    // The error is then logged after the loop, and the files and sub-folders gathered so far are
    // still used.
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      const fs::path& path = it->path();
      const std::string name = util::path_to_utf8(path.filename());
      if (name.starts_with(".")) continue;
      std::error_code kind_error;
      // This test follows links, which is how linked folders get entered. A folder named like a
      // plot, such as d.planet, is queued here and later dropped by the regular file test.
      if (it->is_directory(kind_error)) subfolders.push_back(path);
      if (!has_plot_suffix(name)) continue;
      const fs::path canonical = util::resolve_path(path);
      // The name is tested again because the link and its target can differ: a link x.planet to a
      // file ._x passes the first tests but is refused here. The identity set covers folders
      // alone, so a file and a link to it both add the same canonical path.
      if (is_regular_file_quietly(canonical) && !util::path_to_utf8(canonical.filename()).starts_with("._"))
        result.push_back(canonical);
    }
    if (error) log()->debug("get_filenames: listing of {} ended early: {}", util::path_to_utf8(folder), error.message());
    // Depth first in listing order: the first sub-folder is taken next.
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(std::move(*sub));
  }
}

std::vector<fs::path> search_plain(const fs::path& directory, bool recursive) {
  std::vector<fs::path> found;
  const auto consider = [&](const fs::directory_entry& entry) {
    if (!is_plot_name(util::path_to_utf8(entry.path().filename()))) return;
    std::error_code error;
    // Follows a link to its target but stores the entry's own path, so a link to a file is listed
    // under the link's name. The error code form makes a dangling link simply false instead of
    // ending the whole search.
    if (entry.is_regular_file(error)) found.push_back(entry.path());
  };
  if (recursive) {
    // Without the follow_directory_symlink option linked folders are not entered, so no loop check
    // is needed. Errors other than denied permission throw and take the files found so far with
    // them.
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(directory, fs::directory_options::skip_permission_denied))
      consider(entry);
  } else {
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) consider(entry);
  }
  return found;
}

}  // namespace

std::vector<fs::path> get_filenames(const fs::path& directory, bool recursive, bool follow_links) {
  try {
    // The existence test has its own try block so that a failed test and a failed search give
    // different messages; a folder known to be absent is a third case with its own text.
    if (!detail::path_exists(directory)) {
      log()->warn("Directory: {} does not exist.", util::path_to_utf8(directory));
      return {};
    }
  } catch (const std::exception& e) {
    log()->warn("Error checking if directory {} exists: {}", util::path_to_utf8(directory), e.what());
    return {};
  }
  std::vector<fs::path> result;
  try {
    // Following links has an effect only together with recursion; follow_links alone gives the
    // plain search of the one folder. This search fills the result directly, so an exception keeps
    // what it had found, whereas the assignment below never happens when search_plain throws.
    if (follow_links && recursive) {
      search_following_links(directory, result);
    } else {
      result = search_plain(directory, recursive);
    }
    log()->debug("get_filenames: {} files found in {}, recursive: {}", result.size(), util::path_to_utf8(directory),
                 util::py_bool(recursive));
  } catch (const std::exception& e) {
    log()->warn("Error reading directory {} {}", util::path_to_utf8(directory), e.what());
  }
  return result;
}

PlotFilenames get_plot_filenames(const fs::path& root_path) {
  PlotFilenames result;
  const YAML::Node config = detail::load_service_config(root_path);
  // The map test comes first because looking up a key in a scalar node throws in yaml-cpp. A
  // config that is no mapping thus reads as both flags off.
  const bool recursive_scan = config.IsMap() && detail::yaml_truth(config["recursive_scan"]);
  const bool follow_links = config.IsMap() && detail::yaml_truth(config["recursive_follow_links"]);
  // Folder identity -> the folder as first listed: entries that name one
  // folder as the platform compares paths (on Windows "C:\Plots" and
  // "c:\plots") are one folder, scanned under its first form.
  std::map<std::string, fs::path> listed;
  // The loaded tree is passed along so that the flags and the folder list come from the same state
  // of the file, even if it is edited in between.
  for (const std::string& entry : get_plot_directories(root_path, config)) {
    fs::path folder;
    try {
      // The entries are UTF-8 text, as YAML is.
      folder = util::resolve_path(util::path_from_utf8(entry));
    } catch (const std::exception& e) {
      log()->error("Failed to resolve {} ({}: {})", entry, util::short_kind_name(e), e.what());
      continue;
    }
    // try_emplace leaves an existing entry alone, so first is the form listed earliest. With two
    // entries that both resolve to /p, the second finds /p, scans it again and replaces the file
    // list under the same key.
    const fs::path& first = listed.try_emplace(util::path_identity_key(folder), folder).first->second;
    result.insert_or_assign(first, get_filenames(first, recursive_scan, follow_links));
  }
  return result;
}

void find_duplicate_plot_IDs(const std::optional<std::vector<fs::path>>& all_filenames) {
  std::set<std::string> seen;
  // A set of its own, so an id carried by three paths is still reported once. Being ordered, it
  // also makes the reports come out sorted by id.
  std::set<std::string> duplicated;
  std::vector<std::string> texts;
  for (const fs::path& path : all_filenames.value_or(std::vector<fs::path>{})) {
    const std::string text = util::path_to_utf8(path);
    texts.push_back(text);
    const std::size_t dash = text.rfind('-');
    // The extension stays part of the key: /a/plot-<id>.plot and /b/plot-<id>.plot both give
    // <id>.plot.
    const std::string id_part = dash == std::string::npos ? text : text.substr(dash + 1);
    if (id_part.size() == 69) {
      if (!seen.insert(id_part).second) duplicated.insert(id_part);
    } else {
      log()->warn("{} does not end with -[64 char plot ID].plot", text);
    }
  }
  // Reports wait until all paths have been read, because a message lists all the paths that
  // contain the id, including the first one seen.
  for (const std::string& id : duplicated) {
    std::string message = id + " found in multiple files:\n";
    for (const std::string& text : texts)
      if (text.find(id) != std::string::npos) message += "\t" + text + "\n";
    log()->warn("{}", message);
  }
}

void validate_plot_size(const fs::path& root_path, std::int64_t k, bool override_k) {
  const YAML::Node config = detail::load_service_config(root_path);
  const YAML::Node minimum_node = config.IsMap() ? config["min_mainnet_k_size"] : YAML::Node();
  // A const lookup of an absent key gives an undefined node, which is caught here so that the
  // error names the key instead of being a conversion failure.
  if (!minimum_node.IsDefined()) throw ruvo::KeyError("min_mainnet_k_size");
  const std::int64_t minimum = minimum_node.as<std::int64_t>();
  // With a minimum of 32, k=31 fails here unless override_k is set, and k=32 passes. The message
  // names the configured minimum, not the k that was asked for.
  if (k < minimum && !override_k)
    throw ruvo::ValueError("k=" + std::to_string(minimum) +
                           " is the minimum size for farming.\nIf you are testing and you want to use smaller "
                           "size please add the --override-k flag.");
  // The override lowers the bound but does not remove it: k=25 passes and k=24 fails. Without the
  // override the configured minimum is the only bound.
  if (k < 25 && override_k) throw ruvo::ValueError("Error: The minimum k size allowed from the cli is k=25.");
}

}  // namespace ruvo::plotting
