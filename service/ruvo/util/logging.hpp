#pragma once
// The process-wide log set-up of the service: builds the output handlers from
// a logging configuration, attaches them to the root logger (base/logger.hpp)
// and sets the levels. Runs once at start, before other work, on one thread;
// afterwards any thread may log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.hpp"

namespace spdlog {
class formatter;
}
namespace YAML {
class Node;
}

namespace ruvo::util {

// A logging configuration: the keys of a `logging` section. Unset optionals
// are absent keys.
struct LoggingConfig {
  std::string log_filename = "log/debug.log";  // relative: under the root folder
  std::optional<std::string> log_level;         // absent: default_log_level()
  std::optional<bool> log_stdout;               // required by initialize_logging
  std::int64_t log_maxfilesrotation = 7;
  std::int64_t log_maxbytesrotation = 52428800;
  bool log_use_gzip = false;
  bool log_backcompat = false;
  bool log_syslog = false;
  std::string log_syslog_host = "localhost";
  int log_syslog_port = 514;

  // Reads the keys of a mapping; absent keys keep the defaults. Throws
  // ruvo::TypeError for a value of the wrong kind.
  static LoggingConfig from_yaml(const YAML::Node& section);
};

// The level used when a configuration has none and when a handler rejects the
// requested one: "WARNING" unless changed. Read at each use.
std::string default_log_level();
void set_default_log_level(std::string level);

// The software version written into every standard log line.
std::string software_version_text();

// Builds the handlers (a size-rotating file, or instead a coloured console on
// standard error; a syslog sender when `log_syslog`; a beta file under
// `beta_root_path` when given), attaches them to the root logger in that order
// (handlers already there stay) and sets the levels with set_log_level.
// Throws ruvo::KeyError("log_stdout") when that key is absent, and the error of
// a folder or handler that cannot be made; nothing is attached then.
void initialize_logging(const std::string& service_name, const LoggingConfig& logging_config,
                        const std::filesystem::path& root_path,
                        const std::optional<std::filesystem::path>& beta_root_path = std::nullopt);

// The size-rotating file handler for the configuration's file under
// `root_path` (an absolute `log_filename` is used as it is), with `formatter`
// attached. Creates the file's folder with its parents.
LogHandlerPtr get_file_log_handler(std::unique_ptr<spdlog::formatter> formatter,
                                   const std::filesystem::path& root_path,
                                   const LoggingConfig& logging_config);

// The beta log's configuration: "<short version>/ruvo-blockchain/beta.log",
// 100 files of 104857600 bytes, compressed. A new value each call.
LoggingConfig get_beta_logging_config();

// Sets every root handler to `log_level`; a handler that rejects it gets
// default_log_level() instead, and one error line per such handler is logged
// at ERROR and returned: "Handler <text form>: Invalid log level '<level>' for
// <service>. Defaulting to: <default>. Error: <error>". Then the root logger
// is set to the lowest handler level, and when that is DEBUG or lower the
// SQLite access layer's logger ("aiosqlite") is set to INFO. Throws
// ruvo::ValueError when the root logger has no handler (after the steps above).
std::vector<std::string> set_log_level(const std::string& log_level,
                                       const std::string& service_name);

// The name of the SQLite access layer's logger.
inline constexpr const char* kSqliteAccessLoggerName = "aiosqlite";

// Takes the logging configuration from a whole configuration document: the
// `logging` section for "daemon", else `<service_name>.logging`; the beta root
// is `beta.path` when `beta.enabled` is true. Throws ruvo::KeyError for a
// missing section before anything is set up.
void initialize_service_logging(const std::string& service_name, const YAML::Node& config,
                                const std::filesystem::path& root_path);

// The service program's logging configuration in harvester mode: the file
// "info.log" at "CRITICAL", changed by the log mode of the command line:
// 30 -> "DEBUG" to the file, 20 -> "WARNING" to the file, 10 -> "DEBUG" to the
// console; any other mode keeps the defaults.
LoggingConfig harvester_logging_config(std::int64_t log_mode);

}  // namespace ruvo::util
