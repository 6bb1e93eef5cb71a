/*
 * Builds the text of log lines from spdlog records and translates between levels and their names.
 * The constructor fixes the layout and works out the logger-name column once; format() then only
 * reads that state and appends to the caller's buffer. Syslog records leave by a short early path,
 * while file and console records share one path and differ in the colour sequences.
 */
#include "ruvo/util/log_format.hpp"

#include <chrono>
#include <ctime>

#include <spdlog/details/log_msg.h>

#include "ruvo/util/local_time.hpp"

namespace ruvo::util {

namespace {

constexpr std::string_view kReset = "\033[0m";

// The console handler's colours per level.
std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "\033[37m";  // white
    case spdlog::level::info:
      return "\033[32m";  // green
    case spdlog::level::warn:
      return "\033[33m";  // yellow
    case spdlog::level::err:
      return "\033[31m";  // red
    case spdlog::level::critical:
      return "\033[1;31m";  // bold red
    default:
      return "";
  }
}

// Characters (not bytes) of a UTF-8 text.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so just the bytes that start a character are
  // counted: C3 A9 gives 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

// Text at or beyond the width gets no blanks and is not cut; "INFO" with width 8 gets four.
void append_padded(spdlog::memory_buf_t& dest, std::string_view text, std::size_t width) {
  append(dest, text);
  for (std::size_t n = character_count(text); n < width; ++n) dest.push_back(' ');
}

}  // namespace

std::string_view log_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view name) {
  if (name == "DEBUG" || name == "10") return spdlog::level::debug;
  if (name == "INFO" || name == "20") return spdlog::level::info;
  if (name == "WARNING" || name == "30") return spdlog::level::warn;
  if (name == "ERROR" || name == "40") return spdlog::level::err;
  if (name == "CRITICAL" || name == "50") return spdlog::level::critical;
  return std::nullopt;
}

int file_name_length(std::string_view service_name) {
  const auto length = static_cast<int>(character_count(service_name));
  // The clamp keeps the width from going negative, which the cast to std::size_t in format() would
  // turn into a huge padding count.
  return length >= 33 ? 0 : 33 - length;
}

// The width is taken from the member service_name_, because the parameter has been moved from by
// then; this relies on service_name_ being declared before name_width_.
LogLineFormatter::LogLineFormatter(LogLayout layout, std::string service_name,
                                   std::string version, bool backcompat)
    : layout_(layout),
      service_name_(std::move(service_name)),
      version_(std::move(version)),
      backcompat_(backcompat),
      name_width_(file_name_length(service_name_)) {}

void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  if (layout_ == LogLayout::syslog) {
    append(dest, service_name_);
    dest.push_back(' ');
    append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
    return;
  }
  using namespace std::chrono;
  const auto since_epoch = msg.time.time_since_epoch();
  // floor rounds towards the past, so the remainder stays within 0 to 999 ms even before the
  // epoch: -0.25 s gives -1 s and 750 ms.
  const auto whole = floor<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - whole).count();
  const std::time_t seconds_value = static_cast<std::time_t>(whole.count());
  const std::tm local = local_time(seconds_value);
  char date[40];
  const std::size_t date_length = std::strftime(date, sizeof date, kLogDateFormat, &local);
  char millis_text[8];
  std::snprintf(millis_text, sizeof millis_text, ".%03d", static_cast<int>(millis));

  append(dest, std::string_view(date, date_length));
  append(dest, millis_text);
  if (!backcompat_) {
    dest.push_back(' ');
    append(dest, version_);
  }
  dest.push_back(' ');
  append(dest, service_name_);
  dest.push_back(' ');
  append_padded(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                static_cast<std::size_t>(name_width_));
  append(dest, ": ");
  const bool coloured = layout_ == LogLayout::console;
  if (coloured) append(dest, level_colour(msg.level));
  // Eight is the length of "CRITICAL", the longest name. The blanks are written before the reset
  // and so lie inside the coloured part.
  append_padded(dest, log_level_name(msg.level), 8);
  if (coloured) append(dest, kReset);
  dest.push_back(' ');
  append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  // Ends a colour that the message itself may have switched on, so that it does not run into the
  // next line.
  if (coloured) append(dest, kReset);
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const {
  return std::make_unique<LogLineFormatter>(*this);
}

}  // namespace ruvo::util
