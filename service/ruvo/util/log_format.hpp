#pragma once
// The line layout of the service's log output and the level names it uses.
//
// File line:    <local date>T<time>.<ms> <version> <service> <logger, padded>: <LEVEL   > <message>
// Console line: the same with the level wrapped in its ANSI colour and a reset
//               sequence at the end of the line.
// Syslog line:  <service> <message>
// With the back-compatible layout the version field and its blank are left out
// of file and console lines. The logger name is padded with blanks to the name
// column width (33 minus the service name's length); a longer name is written
// whole. The message keeps its line breaks; continuation lines get no prefix.
// Every formatted line ends with "\n".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace ruvo::util {

// The date format of log lines: "%Y-%m-%dT%H:%M:%S", local time.
inline constexpr const char* kLogDateFormat = "%Y-%m-%dT%H:%M:%S";

// The level names of the log lines and of the configuration, in their order:
// "DEBUG" < "INFO" < "WARNING" < "ERROR" < "CRITICAL". spdlog's trace level
// is shown as "TRACE".
std::string_view log_level_name(spdlog::level::level_enum level);

// The level of an exact, case-sensitive level name, or of the standard level
// numbers 10, 20, 30, 40, 50; nullopt for anything else.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view name);

// Width of the logger-name column: 33 minus the number of characters of the
// service name, at least 0 (the column then holds just the name).
int file_name_length(std::string_view service_name);

enum class LogLayout {
  file,     // file handler lines
  console,  // file lines with the level coloured
  syslog,   // service name and message only
};

// A formatter for spdlog sinks producing the lines above. Immutable after
// construction; clone() copies it.
class LogLineFormatter final : public spdlog::formatter {
 public:
  LogLineFormatter(LogLayout layout, std::string service_name, std::string version,
                   bool backcompat);

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  LogLayout layout_;
  std::string service_name_;
  std::string version_;
  bool backcompat_;
  int name_width_;
};

}  // namespace ruvo::util
