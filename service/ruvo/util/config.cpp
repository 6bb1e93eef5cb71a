#include "ruvo/util/config.hpp"

#include <cxxabi.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <yaml-cpp/eventhandler.h>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/util/config_file_io.hpp"
#include "ruvo/util/initial_config.hpp"
#include "ruvo/util/private_file_write_detail.hpp"

namespace ruvo::util {

namespace {

constexpr int kLoadAttempts = 10;
// Far beyond any real configuration (a few thousand values at most), small
// enough that a hostile or broken file cannot exhaust memory.
constexpr std::size_t kMaxConfigNodes = 100000;
// Mappings and lists cost more: the tree copy and the writer match shared
// ones by identity, in time that grows with the square of their number.
constexpr std::size_t kMaxConfigCollections = 10000;
constexpr std::array<std::string_view, 1> kServicesToFill{"data_layer"};

// Replaces `target` by `source` (holding `text`) in one rename, then makes
// the rename durable. A rename refused for lack of permission is tried once
// more from a second temporary written beside the target; when that is
// refused as well, the save fails and the old file stays whole (the target
// is never written in place, so a kill cannot leave it half written).
// The replacement takes the permission bits of the file it replaces, so a
// file the user made read-only stays read-only.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  detail::copy_permission_bits(target, source);
  std::error_code error;
  detail::rename_over(source, target, error);
  if (!error) {
    detail::sync_folder(folder);
    return;
  }
  const auto refused = [](const std::error_code& code) {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
  };
  if (!refused(error)) throw std::filesystem::filesystem_error("cannot replace config file", source, target, error);
  if (source.parent_path() != folder) {
    const std::filesystem::path second = folder / detail::temporary_name_for(target.filename());
    try {
      detail::write_file_durably(second, text);
      detail::copy_permission_bits(target, second);
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(second, ignored);
      throw;
    }
    error.clear();
    detail::rename_over(second, target, error);
    if (!error) {
      std::filesystem::remove(source, error);
      detail::sync_folder(folder);
      return;
    }
    std::error_code ignored;
    std::filesystem::remove(second, ignored);
    if (!refused(error)) throw std::filesystem::filesystem_error("cannot replace config file", second, target, error);
  }
  throw std::filesystem::filesystem_error("cannot replace config file: the rename was refused (no permission, or the file stayed in use by another program), the old file is kept",
                                          source, target, error);
}

// A folder made with a unique name that is removed with its contents when
// the value goes, whatever happened in between.
class TemporaryFolder {
 public:
  // Named after the target (`<name>.<pid>.<random>.tmp`), so that the next
  // save can remove what a killed one left.
  TemporaryFolder(const std::filesystem::path& parent, const std::filesystem::path& target_name)
      : path_(make(parent, target_name)) {}
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path make(const std::filesystem::path& parent, const std::filesystem::path& target_name) {
    for (int attempt = 0;; ++attempt) {
      std::filesystem::path candidate = parent / detail::temporary_name_for(target_name);
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) return candidate;
      if (error || attempt == 100) {
        throw std::filesystem::filesystem_error("cannot create a temporary folder", parent,
                                                error ? error : std::make_error_code(std::errc::file_exists));
      }
    }
  }

  std::filesystem::path path_;
};

bool is_safe_tag(const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return true;
  static constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  static constexpr std::array<std::string_view, 13> kStandard{
      "str", "int", "float", "bool", "null", "map", "seq", "binary", "timestamp", "set", "omap", "pairs", "merge"};
  if (tag.rfind(kPrefix, 0) != 0) return false;
  const std::string_view name = std::string_view(tag).substr(kPrefix.size());
  for (const auto standard : kStandard)
    if (name == standard) return true;
  return false;
}

// The safe subset: plain data only. Tags that would name a type of some
// program are refused. `node` is acyclic (a copy_config_tree result); a
// collection shared by several places is checked once.
void check_plain_data(const YAML::Node& node, std::vector<YAML::Node>& checked) {
  if (!is_safe_tag(node.Tag())) {
    throw ruvo::ValueError("could not determine a constructor for the tag '" + node.Tag() + "'");
  }
  if (!node.IsMap() && !node.IsSequence()) return;
  for (const auto& seen : checked)
    if (seen.is(node)) return;
  checked.push_back(node);
  if (node.IsMap()) {
    for (const auto& entry : node) {
      check_plain_data(entry.first, checked);
      check_plain_data(entry.second, checked);
    }
  } else {
    for (const auto& item : node) check_plain_data(item, checked);
  }
}

// Counts what a parse would build without building anything, so that a
// file that reads as endless documents or nodes (a lone "," does) is refused
// before memory is spent on it.
class DocumentSurvey final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { count(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { count(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { count(); }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count_collection();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count_collection();
  }
  void OnMapEnd() override {}

 private:
  void count() {
    if (++nodes_ > kMaxConfigNodes) {
      throw ruvo::ValueError("the config file holds more than " + std::to_string(kMaxConfigNodes) + " values");
    }
  }
  void count_collection() {
    count();
    if (++collections_ > kMaxConfigCollections) {
      throw ruvo::ValueError("the config file holds more than " + std::to_string(kMaxConfigCollections) +
                             " mappings and lists");
    }
  }

  std::size_t nodes_ = 0;
  std::size_t collections_ = 0;
};

// Refuses a stream of more than one document, or one too large to build.
void survey_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentSurvey survey;
  if (!parser.HandleNextDocument(survey)) return;
  if (parser.HandleNextDocument(survey)) throw ruvo::ValueError("expected a single document in the stream");
}

YAML::Node safe_load(const std::string& text) {
  survey_documents(text);
  // The copy gives every place its own entry node (yaml-cpp's reader puts
  // one node at every alias of an anchor, so a later assignment at one
  // place would change them all) and refuses self-containing collections.
  YAML::Node document = copy_config_tree(YAML::Load(text));
  std::vector<YAML::Node> checked;
  check_plain_data(document, checked);
  return document;
}

std::string kind_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

void pause(const LoadConfigOptions& options, double seconds) {
  const std::chrono::duration<double> length(seconds);
  if (options.sleep) {
    options.sleep(length);
  } else if (seconds > 0) {
    std::this_thread::sleep_for(length);
  }
}

}  // namespace

const ConfigFileRules& general_config_files() {
  static const ConfigFileRules rules{true, "ruvo.util.config", true};
  return rules;
}

const ConfigFileRules& service_config_files() {
  static const ConfigFileRules rules{false, "ruvo.pool.config", false};
  return rules;
}

std::filesystem::path config_path_for_filename(const std::filesystem::path& root_path,
                                               const std::filesystem::path& filename, const ConfigFileRules& rules) {
  if (filename.is_absolute()) return filename;
  return rules.in_config_folder ? root_path / "config" / filename : root_path / filename;
}

std::string initial_config_file(const std::filesystem::path& filename) {
  const std::string resource = "initial-" + filename.filename().string();
  const auto text = initial_config_resource(resource);
  if (!text) {
    throw std::filesystem::filesystem_error("no packaged default config", std::filesystem::path(resource),
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return std::string(*text);
}

void create_default_ruvo_config(const std::filesystem::path& root_path, const std::vector<std::string>& filenames,
                                const ConfigFileRules& rules) {
  for (const auto& filename : filenames) {
    const std::string text = initial_config_file(filename);
    const std::filesystem::path path = config_path_for_filename(root_path, filename, rules);
    std::filesystem::path temporary = path;
    temporary.replace_extension("." + detail::process_id_text());
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    try {
      detail::write_file_durably(temporary, text);
      replace_file(temporary, path, text);
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw;
    }
  }
}

namespace {

bool is_config_file(const std::filesystem::path& path) {
  std::error_code status_error;
  return std::filesystem::is_regular_file(path, status_error);
}

// A configuration file that is not there, reported as `on_missing` asks.
[[noreturn]] void missing_config(const std::filesystem::path& path, OnMissingConfig on_missing,
                                 const ConfigFileRules& rules) {
  if (on_missing == OnMissingConfig::raise) throw ruvo::ValueError("Config not found");
  if (rules.print_missing_hint) {
    std::cout << "can't find " << path.string() << "\n"
              << "** please run `ruvo init` to migrate or create new config files **" << std::endl;
  }
  throw ruvo::SystemExit(-1);
}

}  // namespace

Lockfile lock_config(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                     const ConfigFileRules& rules) {
  Lockfile lock = Lockfile::create(config_path_for_filename(root_path, filename, rules));
  lock.acquire(lock.timeout(), lock.poll_interval());
  return lock;
}

Lockfile lock_config(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                     Seconds notice_after, const std::function<void()>& waiting, const ConfigFileRules& rules) {
  Lockfile lock = Lockfile::create(config_path_for_filename(root_path, filename, rules));
  try {
    lock.acquire(notice_after, lock.poll_interval());
    return lock;
  } catch (const LockfileError&) {
    // Held by another process (or thread): say so, then wait on.
  }
  if (waiting) waiting();
  lock.acquire(Seconds{-1}, lock.poll_interval());
  return lock;
}

LockedConfig lock_and_load_config(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                                  OnMissingConfig on_missing, bool fill_missing_services,
                                  const ConfigFileRules& rules) {
  // Checked before the lock as well: taking it would make the folder, and a
  // mistyped root would be left with a stray config folder.
  const std::filesystem::path path = config_path_for_filename(root_path, filename, rules);
  if (!is_config_file(path)) missing_config(path, on_missing, rules);
  Lockfile lock = lock_config(root_path, filename, rules);
  YAML::Node config = load_held_config(lock, root_path, filename, on_missing, fill_missing_services, rules);
  return LockedConfig{std::move(lock), std::move(config)};
}

YAML::Node load_held_config(const Lockfile& held, const std::filesystem::path& root_path,
                            const std::filesystem::path& filename, OnMissingConfig on_missing,
                            bool fill_missing_services, const ConfigFileRules& rules) {
  const std::filesystem::path lock_path =
      Lockfile::lock_path_for(config_path_for_filename(root_path, filename, rules));
  // A step that believes the lock held when it is not would read and save
  // unguarded: fail before anything is read.
  if (!held.is_locked() || held.lock_path() != lock_path)
    throw std::logic_error("the lock " + lock_path.string() + " is not held by the caller");
  LoadConfigOptions options;
  options.fill_missing_services = fill_missing_services;
  options.acquire_lock = false;
  return load_config(root_path, filename, on_missing, options, rules);
}

YAML::Node load_config(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                       OnMissingConfig on_missing, const LoadConfigOptions& options, const ConfigFileRules& rules) {
  const std::filesystem::path path = config_path_for_filename(root_path, filename, rules);
  if (!is_config_file(path)) missing_config(path, on_missing, rules);

  const ruvo::Logger log = ruvo::get_logger(rules.logger_name);
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    const double pause_seconds = attempt * 0.1;
    try {
      YAML::Node document;
      {
        std::optional<Lockfile> lock;
        if (options.acquire_lock) lock.emplace(lock_config(root_path, filename, rules));
        const std::string text = detail::read_whole_file(path);
        lock.reset();
        document = safe_load(text);
      }
      if (document.IsNull()) {
        log->error("YAML reader returned nothing for config file {}", path.string());
        pause(options, pause_seconds);
        continue;
      }
      if (options.fill_missing_services) {
        if (!document.IsMap()) throw ruvo::TypeError("the config file's top level is not a mapping");
        const YAML::Node additions = load_defaults_for_missing_services(document, path.filename().string());
        for (const auto& entry : additions) document[entry.first.Scalar()] = entry.second;
      }
      if (options.sub_config) {
        if (!document.IsMap()) throw ruvo::TypeError("the config file's top level is not a mapping");
        const YAML::Node& whole = document;
        const YAML::Node section = whole[*options.sub_config];
        return section.IsDefined() ? section : YAML::Node(YAML::NodeType::Null);
      }
      return document;
    } catch (const std::exception& error) {
      log->error("Error loading file: {} {} Retrying {}", kind_name(error), error.what(), attempt);
      pause(options, pause_seconds);
    }
  }
  throw ruvo::RuntimeError("Was not able to read config file successfully");
}

void save_config(const std::filesystem::path& root_path, const std::filesystem::path& filename,
                 const YAML::Node& config_data, const ConfigFileRules& rules) {
  const std::filesystem::path path = config_path_for_filename(root_path, filename, rules);
  // Made first: a tree the writer cannot represent fails before any file is touched.
  const std::string text = dump_config_yaml(config_data);
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  detail::remove_stale_temporaries(parent, path.filename());
  const TemporaryFolder folder(parent, path.filename());
  const std::filesystem::path temporary = folder.path() / path.filename();
  detail::write_file_durably(temporary, text);
  replace_file(temporary, path, text);
}

YAML::Node load_defaults_for_missing_services(const YAML::Node& config, const std::string& config_name) {
  if (!config.IsMap()) throw ruvo::TypeError("the config's top level is not a mapping");
  std::vector<std::string_view> missing;
  for (const auto service : kServicesToFill)
    if (!config[std::string(service)].IsDefined()) missing.push_back(service);
  YAML::Node result(YAML::NodeType::Map);
  if (missing.empty()) return result;

  const YAML::Node defaults = safe_load(initial_config_file(config_name));
  const YAML::Node logging = config["logging"];
  const YAML::Node selected_network = config["selected_network"];
  for (const auto service : missing) {
    const YAML::Node default_section = defaults.IsMap() ? defaults[std::string(service)] : YAML::Node();
    if (!default_section.IsDefined()) throw ruvo::KeyError(std::string(service));
    YAML::Node section = default_section;
    if (section.IsMap()) {
      const YAML::Node& read_only = section;
      if (read_only["logging"].IsDefined() && logging.IsDefined() && !logging.IsNull()) {
        section["logging"] = logging;
      }
      if (read_only["selected_network"].IsDefined() && selected_network.IsDefined() && !selected_network.IsNull()) {
        section["selected_network"] = YAML::Clone(selected_network);
      }
    }
    result[std::string(service)] = section;
  }
  return result;
}

}  // namespace ruvo::util
