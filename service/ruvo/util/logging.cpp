/*
 * Turns a YAML section or a ready LoggingConfig into output handlers on the root logger and gives
 * them their levels. Control runs from initialize_service_logging, which picks the sections,
 * through LoggingConfig::from_yaml to initialize_logging, which builds and attaches the handlers
 * and ends in set_log_level. That last step works on the handlers the root logger holds, so
 * attaching has to come before it. The fallback level is state kept here, shared between threads
 * behind a mutex.
 */
#include "ruvo/util/logging.hpp"

#include <mutex>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/log_format.hpp"
#include "ruvo/util/log_handlers.hpp"
#include "ruvo/util/path.hpp"
#include "base/path_text.hpp"
#include "ruvo/util/ruvo_version.hpp"

namespace ruvo::util {

namespace {

std::mutex& default_level_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers hold default_level_mutex while they use the returned reference. As a function-local
// static, the string is constructed at first use, so it is ready even during static
// initialisation.
std::string& default_level_storage() {
  static std::string level = "WARNING";
  return level;
}

template <class T>
void read_key(const YAML::Node& section, const char* key, T& out) {
  // The section is const, so looking up a missing key yields an undefined node and adds nothing to
  // the document. IsDefined has to be tested first, since asking such a node whether it is null
  // throws.
  const YAML::Node node = section[key];
  if (!node.IsDefined() || node.IsNull()) return;
  try {
    out = node.as<T>();
  } catch (const YAML::Exception&) {
    throw ruvo::TypeError(std::string("logging setting ") + key + " has a value of the wrong kind");
  }
}

template <class T>
void read_key(const YAML::Node& section, const char* key, std::optional<T>& out) {
  const YAML::Node node = section[key];
  if (!node.IsDefined() || node.IsNull()) return;
  T value{};
  // With a plain T this picks the first overload, which keeps conversion and the TypeError in one
  // place; out is assigned only after it succeeds.
  read_key(section, key, value);
  out = std::move(value);
}

// A default that parse_log_level rejects ends as warn, so a handler gets a usable level either
// way.
spdlog::level::level_enum fallback_level() {
  return parse_log_level(default_log_level()).value_or(spdlog::level::warn);
}

}  // namespace

LoggingConfig LoggingConfig::from_yaml(const YAML::Node& section) {
  LoggingConfig config;
  // An empty section counts as one without keys; log_stdout then stays unset and
  // initialize_logging throws KeyError.
  if (!section.IsDefined() || section.IsNull()) return config;
  if (!section.IsMap()) throw ruvo::TypeError("the logging settings are not a mapping");
  read_key(section, "log_filename", config.log_filename);
  read_key(section, "log_level", config.log_level);
  read_key(section, "log_stdout", config.log_stdout);
  read_key(section, "log_maxfilesrotation", config.log_maxfilesrotation);
  read_key(section, "log_maxbytesrotation", config.log_maxbytesrotation);
  read_key(section, "log_use_gzip", config.log_use_gzip);
  read_key(section, "log_backcompat", config.log_backcompat);
  read_key(section, "log_syslog", config.log_syslog);
  read_key(section, "log_syslog_host", config.log_syslog_host);
  read_key(section, "log_syslog_port", config.log_syslog_port);
  return config;
}

std::string default_log_level() {
  std::lock_guard lock(default_level_mutex());
  return default_level_storage();
}

void set_default_log_level(std::string level) {
  std::lock_guard lock(default_level_mutex());
  default_level_storage() = std::move(level);
}

std::string software_version_text() { return std::string(ruvo::software_version); }

LogHandlerPtr get_file_log_handler(std::unique_ptr<spdlog::formatter> formatter,
                                   const std::filesystem::path& root_path,
                                   const LoggingConfig& logging_config) {
  const auto log_path = path_from_root(root_path, path_from_utf8(logging_config.log_filename));
  std::filesystem::create_directories(log_path.parent_path());
  // The size becomes unsigned below, where -1 would turn into a limit of 18446744073709551615
  // bytes.
  if (logging_config.log_maxbytesrotation < 0)
    throw ruvo::ValueError("log_maxbytesrotation must not be negative");
  auto handler = std::make_shared<ConcurrentRotatingFileHandler>(
      log_path, static_cast<std::uint64_t>(logging_config.log_maxbytesrotation),
      static_cast<int>(logging_config.log_maxfilesrotation), logging_config.log_use_gzip);
  handler->set_formatter(std::move(formatter));
  return handler;
}

// log_stdout and log_level stay unset: initialize_logging hands this value straight to
// get_file_log_handler, which reads neither, and the beta handler's level comes from
// set_log_level.
LoggingConfig get_beta_logging_config() {
  LoggingConfig config;
  config.log_filename = ruvo_short_version() + "/ruvo-blockchain/beta.log";
  config.log_maxfilesrotation = 100;
  config.log_maxbytesrotation = 104857600;
  config.log_use_gzip = true;
  return config;
}

void initialize_logging(const std::string& service_name, const LoggingConfig& logging_config,
                        const std::filesystem::path& root_path,
                        const std::optional<std::filesystem::path>& beta_root_path) {
  const bool backcompat = logging_config.log_backcompat;
  const std::string log_level = logging_config.log_level.value_or(default_log_level());
  const std::string version = software_version_text();
  LogLineFormatter file_formatter(LogLayout::file, service_name, version, backcompat);

  // Tested before any handler exists, so a missing key leaves no log folder behind.
  if (!logging_config.log_stdout.has_value()) throw ruvo::KeyError("'log_stdout'");

  // Everything is built before anything is attached, so a failure attaches nothing.
  std::vector<LogHandlerPtr> handlers;
  if (*logging_config.log_stdout) {
    auto console = std::make_shared<ConsoleHandler>();
    console->set_formatter(
        std::make_unique<LogLineFormatter>(LogLayout::console, service_name, version, backcompat));
    handlers.push_back(std::move(console));
  } else {
    handlers.push_back(get_file_log_handler(file_formatter.clone(), root_path, logging_config));
  }
  if (logging_config.log_syslog) {
    auto syslog = std::make_shared<SyslogHandler>(logging_config.log_syslog_host,
                                                  logging_config.log_syslog_port);
    syslog->set_formatter(
        std::make_unique<LogLineFormatter>(LogLayout::syslog, service_name, version, backcompat));
    handlers.push_back(std::move(syslog));
  }
  if (beta_root_path.has_value())
    handlers.push_back(
        get_file_log_handler(file_formatter.clone(), *beta_root_path, get_beta_logging_config()));

  // Handlers join the root logger first because set_log_level reads them from there; any attached
  // earlier get the new level too.
  for (auto& handler : handlers) ruvo::add_root_handler(std::move(handler));
  set_log_level(log_level, service_name);
}

std::vector<std::string> set_log_level(const std::string& log_level,
                                       const std::string& service_name) {
  const auto handlers = ruvo::root_handlers();
  const auto requested = parse_log_level(log_level);
  const std::string fallback_name = default_log_level();
  std::vector<std::string> error_texts;
  for (const auto& handler : handlers) {
    if (requested) {
      handler->set_level(*requested);
      continue;
    }
    handler->set_level(fallback_level());
    error_texts.push_back("Handler " + describe_handler(*handler) + ": Invalid log level '" +
                          log_level + "' for " + service_name +
                          ". Defaulting to: " + fallback_name + ". Error: Unknown level: '" +
                          log_level + "'");
  }
  // The lines pass through the root logger at the level it had before this call. Coming from
  // CRITICAL, an ERROR line is dropped though still returned; coming from WARNING, it is written.
  const auto root = ruvo::root_logger();
  for (const auto& text : error_texts) root->error("{}", text);

  if (handlers.empty()) throw ruvo::ValueError("the root logger has no handler to take a level from");
  // off is the highest spdlog level, so no handler's level lies above this start value. The root
  // must not stand above its lowest handler, or it would drop messages that handler wants.
  auto lowest = spdlog::level::off;
  for (const auto& handler : handlers) lowest = std::min(lowest, handler->level());
  ruvo::set_root_level(lowest);
  if (lowest <= spdlog::level::debug)
    ruvo::set_logger_level(kSqliteAccessLoggerName, spdlog::level::info);
  return error_texts;
}

void initialize_service_logging(const std::string& service_name, const YAML::Node& config,
                                const std::filesystem::path& root_path) {
  // The lambda lets the node be initialised once; assigning to an existing YAML::Node would write
  // into the document it refers to.
  const YAML::Node logging_section = [&]() -> YAML::Node {
    if (service_name == "daemon") return config["logging"];
    const YAML::Node service_section = config[service_name];
    if (!service_section.IsDefined()) throw ruvo::KeyError("'" + service_name + "'");
    return service_section["logging"];
  }();
  if (!logging_section.IsDefined()) throw ruvo::KeyError("'logging'");
  const LoggingConfig logging_config = LoggingConfig::from_yaml(logging_section);

  std::optional<std::filesystem::path> beta_root;
  const YAML::Node beta = config["beta"];
  // A beta entry that is missing or not a mapping means no beta log, as does enabled without a
  // path.
  if (beta.IsDefined() && beta.IsMap()) {
    bool enabled = false;
    read_key(beta, "enabled", enabled);
    if (enabled) {
      std::optional<std::string> path;
      read_key(beta, "path", path);
      if (path) beta_root = path_from_utf8(*path);
    }
  }
  initialize_logging(service_name, logging_config, root_path, beta_root);
}

LoggingConfig harvester_logging_config(std::int64_t log_mode) {
  LoggingConfig config;
  config.log_filename = "info.log";
  config.log_level = "CRITICAL";
  config.log_stdout = false;
  switch (log_mode) {
    case 30:
      config.log_level = "DEBUG";
      break;
    case 20:
      config.log_level = "WARNING";
      break;
    case 10:
      config.log_level = "DEBUG";
      config.log_stdout = true;
      break;
    default:
      break;
  }
  return config;
}

}  // namespace ruvo::util
