/*
 * Reads and edits the plot directory list and the harvester settings held in config.yaml. Plain
 * readers load the tree, or take one the caller already has, and turn its nodes into texts or a
 * filled-in map. Editors take a LockedConfig, change the tree inside it and pass that tree to save
 * while the LockedConfig is still alive; an exception before save leaves the file as it was.
 * YAML::Node copies are handles to shared nodes, so changing a node taken from the tree changes
 * the tree that gets saved. A missing section raises KeyError and a wrongly shaped one TypeError.
 */
#include "ruvo/plotting/plot_directories.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/config_yaml.hpp"
#include "ruvo/util/default_root.hpp"
#include "ruvo/util/path_identity.hpp"
#include "base/path_text.hpp"

namespace ruvo::plotting {

namespace {

const char* const kConfigFile = "config.yaml";

ruvo::Logger log() { return ruvo::get_logger("ruvo.plotting.util"); }

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The `directories` node of a loaded tree; KeyError when it is missing.
YAML::Node directories_node(const YAML::Node& config) {
  // A root that is null, a scalar or a list cannot hold the key, so it gives the same error as a
  // map without it. The lookup goes through a const node and therefore adds nothing to the tree.
  if (!config.IsMap()) throw ruvo::KeyError("directories");
  YAML::Node node = config["directories"];
  if (!node.IsDefined()) throw ruvo::KeyError("directories");
  return node;
}

// A value that yaml_truth calls false, such as null or an empty list, means no directories. Any
// other value must be a list, so `directories: /plots` raises TypeError instead of being read as
// one entry. Entries may be any scalar but null: an unquoted 123 comes back as the text "123".
std::vector<std::string> directory_texts(const YAML::Node& node) {
  std::vector<std::string> texts;
  if (!detail::yaml_truth(node)) return texts;
  if (!node.IsSequence()) throw ruvo::TypeError("directories in config.yaml is not a list");
  for (const YAML::Node& entry : node) {
    if (!entry.IsScalar() || util::scalar_kind(entry) == util::ScalarKind::null)
      throw ruvo::TypeError("an entry of directories in config.yaml is not a text");
    texts.push_back(entry.as<std::string>());
  }
  return texts;
}

YAML::Node text_list(const std::vector<std::string>& texts) {
  // Creating the sequence up front makes an empty input store as an empty list rather than null.
  YAML::Node list(YAML::NodeType::Sequence);
  for (const std::string& text : texts) list.push_back(util::config_text(text));
  return list;
}

util::LockedConfig lock_and_load(const std::filesystem::path& root_path) {
  return util::lock_and_load_config(root_path, kConfigFile, util::OnMissingConfig::raise, false,
                                    util::service_config_files());
}

void save(const std::filesystem::path& root_path, const YAML::Node& config) {
  util::save_config(root_path, kConfigFile, config, util::service_config_files());
}

// Unlike the directory list, a null section is an error here. The returned handle shares the
// tree's storage, which is how update_harvester_config writes through it.
YAML::Node harvester_section(const YAML::Node& config) {
  if (!config.IsMap()) throw ruvo::KeyError("harvester");
  YAML::Node section = config["harvester"];
  if (!section.IsDefined()) throw ruvo::KeyError("harvester");
  if (!section.IsMap()) throw ruvo::TypeError("harvester in config.yaml is not a mapping");
  return section;
}

YAML::Node refresh_parameter_node(const PlotsRefreshParameter& p) {
  YAML::Node node(YAML::NodeType::Map);
  node["interval_seconds"] = YAML::Node(p.interval_seconds.value());
  node["retry_invalid_seconds"] = YAML::Node(p.retry_invalid_seconds.value());
  node["batch_size"] = YAML::Node(p.batch_size.value());
  node["batch_sleep_milliseconds"] = YAML::Node(p.batch_sleep_milliseconds.value());
  return node;
}

}  // namespace

namespace detail {

// The status call follows links, so a link whose target is gone counts as absent. Error codes
// saying that the path cannot name a reachable file give false.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) {
    const std::errc code = static_cast<std::errc>(error.value());
    if (error.category() == std::generic_category() || error.category() == std::system_category()) {
      switch (code) {
        case std::errc::no_such_file_or_directory:
        case std::errc::not_a_directory:
        case std::errc::too_many_symbolic_link_levels:
        case std::errc::filename_too_long:
        case std::errc::bad_file_descriptor:
        case std::errc::invalid_argument:
          return false;
        default:
          break;
      }
    }
    // Other errors, such as permission denied, leave the answer unknown. Throwing keeps callers
    // from taking that for an absent path.
    throw std::filesystem::filesystem_error("cannot check whether the path exists", path, error);
  }
  return std::filesystem::exists(status);
}

// Decides whether a node counts as set: undefined, null, empty lists and maps, empty text, zero
// and false booleans do not. For example, `no`, 0.0 and [] give false, while `on`, 5 and [x] give
// true.
bool yaml_truth(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return false;
  if (node.IsSequence() || node.IsMap()) return node.size() > 0;
  switch (util::scalar_kind(node)) {
    case util::ScalarKind::null:
      return false;
    case util::ScalarKind::boolean: {
      const std::string text = lower(node.Scalar());
      return text == "yes" || text == "true" || text == "on";
    }
    case util::ScalarKind::integer:
    case util::ScalarKind::real:
      try {
        return node.as<long double>() != 0;
      } catch (const YAML::Exception&) {
        return true;  // a number form the converter does not read (0x.., 0o..): only 0 is false
      }
    case util::ScalarKind::text:
      return !node.Scalar().empty();
  }
  return true;
}

YAML::Node load_service_config(const std::filesystem::path& root_path) {
  return util::load_config(root_path, kConfigFile, util::OnMissingConfig::raise, {}, util::service_config_files());
}

}  // namespace detail

// Passing a config skips the load from disk; the editors do so to read the very tree they are
// about to change. Texts come back as stored, without resolving.
std::vector<std::string> get_plot_directories(const std::filesystem::path& root_path,
                                              const std::optional<YAML::Node>& config) {
  const YAML::Node loaded = config ? *config : detail::load_service_config(root_path);
  return directory_texts(directories_node(loaded));
}

YAML::Node add_plot_directory(const std::filesystem::path& root_path, const std::string& str_path) {
  // The path is checked before the config is locked, so a bad path fails without touching the
  // config.
  const std::filesystem::path path = util::resolve_path(util::path_from_utf8(str_path));
  if (!detail::path_exists(path)) throw ruvo::ValueError("Path doesn't exist: " + util::path_to_utf8(path));
  if (!std::filesystem::is_directory(path)) throw ruvo::ValueError("Path is not a directory: " + util::path_to_utf8(path));
  log()->debug("add_plot_directory {}", str_path);
  util::LockedConfig locked = lock_and_load(root_path);
  const std::string text = util::path_to_utf8(util::resolve_path(util::path_from_utf8(str_path)));
  const std::vector<std::string> listed = get_plot_directories(root_path, locked.config);
  // The resolved text is compared exactly with the entries as stored.
  if (std::find(listed.begin(), listed.end(), text) != listed.end())
    throw ruvo::ValueError("Path already added: " + text);
  YAML::Node directories = directories_node(locked.config);
  // A false value may be a scalar, to which push_back cannot append. It is replaced by a new list,
  // and the handle is fetched again so that the append lands in the tree being saved.
  if (!detail::yaml_truth(directories)) {
    locked.config["directories"] = YAML::Node(YAML::NodeType::Sequence);
    directories = locked.config["directories"];
  }
  directories.push_back(util::config_text(util::path_to_utf8(util::resolve_path(util::path_from_utf8(str_path)))));
  save(root_path, locked.config);
  return locked.config;
}

// Drops at most one entry whose stored text equals str_path, then at most one whose resolved path
// matches. The directory need not exist, and an unlisted path is no error. The list is rewritten
// either way, in its old order, with the remaining entries in resolved form.
void remove_plot_directory(const std::filesystem::path& root_path, const std::string& str_path) {
  log()->debug("remove_plot_directory {}", str_path);
  util::LockedConfig locked = lock_and_load(root_path);
  std::vector<std::string> texts = get_plot_directories(root_path, locked.config);
  // The literal match must come first, since the stored spelling is lost once the entries are
  // resolved.
  if (auto it = std::find(texts.begin(), texts.end(), str_path); it != texts.end()) texts.erase(it);
  std::vector<std::filesystem::path> paths;
  paths.reserve(texts.size());
  for (const std::string& text : texts) paths.push_back(util::resolve_path(util::path_from_utf8(text)));
  const std::filesystem::path target = util::resolve_path(util::path_from_utf8(str_path));
  // Path equality of the platform: on Windows without regard to letter case.
  if (auto it = std::find_if(paths.begin(), paths.end(),
                             [&](const std::filesystem::path& path) { return util::same_path(path, target); });
      it != paths.end())
    paths.erase(it);
  std::vector<std::string> remaining;
  remaining.reserve(paths.size());
  for (const std::filesystem::path& path : paths) remaining.push_back(util::path_to_utf8(path));
  locked.config["directories"] = text_list(remaining);
  save(root_path, locked.config);
}

// An absent file is no error, but a failed check or removal throws.
void remove_plot(const std::filesystem::path& path) {
  log()->debug("remove_plot {}", util::path_to_utf8(path));
  if (detail::path_exists(path)) std::filesystem::remove(path);
}

YAML::Node get_harvester_config(const std::filesystem::path& root_path) {
  const YAML::Node config = detail::load_service_config(root_path);
  const YAML::Node section = harvester_section(config);
  // Only a missing key takes the default; an explicit null is passed on as null.
  const auto value_or = [&](const char* key, const YAML::Node& fallback) {
    const YAML::Node value = section[key];
    return value.IsDefined() ? util::copy_config_tree(value) : fallback;
  };
  YAML::Node out(YAML::NodeType::Map);
  out["use_gpu_harvesting"] = value_or("use_gpu_harvesting", YAML::Node(DEFAULT_USE_GPU_HARVESTING));
  out["gpu_index"] = value_or("gpu_index", YAML::Node(DEFAULT_GPU_INDEX));
  out["enforce_gpu_index"] = value_or("enforce_gpu_index", YAML::Node(DEFAULT_ENFORCE_GPU_INDEX));
  out["disable_cpu_affinity"] = value_or("disable_cpu_affinity", YAML::Node(DEFAULT_DISABLE_CPU_AFFINITY));
  out["parallel_decompressor_count"] =
      value_or("parallel_decompressor_count", YAML::Node(DEFAULT_PARALLEL_DECOMPRESSOR_COUNT));
  out["decompressor_thread_count"] =
      value_or("decompressor_thread_count", YAML::Node(DEFAULT_DECOMPRESSOR_THREAD_COUNT));
  out["recursive_plot_scan"] = value_or("recursive_plot_scan", YAML::Node(DEFAULT_RECURSIVE_PLOT_SCAN));
  const YAML::Node refresh = section["plots_refresh_parameter"];
  // Here null also means the defaults. A section that is present is copied as it stands: if it
  // holds only interval_seconds, the other three keys are not filled in.
  out["plots_refresh_parameter"] = refresh.IsDefined() && !refresh.IsNull()
                                       ? util::copy_config_tree(refresh)
                                       : refresh_parameter_node(PlotsRefreshParameter{});
  return out;
}

void update_harvester_config(const std::filesystem::path& root_path, const HarvesterConfigUpdate& update) {
  util::LockedConfig locked = lock_and_load(root_path);
  // The section is looked up on each write, so an update with no field set never requires it to
  // exist.
  const auto section = [&] { return harvester_section(locked.config); };
  const auto store = [&](const char* key, const auto& value) {
    // The test is whether a value was given, not what it is: a given false is written, while an
    // unset field leaves the stored key alone.
    if (value) section()[key] = YAML::Node(*value);
  };
  store("use_gpu_harvesting", update.use_gpu_harvesting);
  store("gpu_index", update.gpu_index);
  store("enforce_gpu_index", update.enforce_gpu_index);
  store("disable_cpu_affinity", update.disable_cpu_affinity);
  store("parallel_decompressor_count", update.parallel_decompressor_count);
  store("decompressor_thread_count", update.decompressor_thread_count);
  store("recursive_plot_scan", update.recursive_plot_scan);
  // The refresh map is replaced whole, not merged key by key with the stored one.
  if (update.refresh_parameter)
    section()["plots_refresh_parameter"] = refresh_parameter_node(*update.refresh_parameter);
  save(root_path, locked.config);
}

}  // namespace ruvo::plotting
