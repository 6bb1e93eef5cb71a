/*
 * Compares formatted log lines byte for byte with expected text, and checks the column width and
 * the level names in both directions. The table test sends each row through a helper that builds a
 * fresh formatter and a record with one fixed time, so layout, back-compatibility, logger, level
 * and text are the only things that vary.
 */
#include "ruvo/util/log_format.hpp"

#include <ctime>
#include <string>

#include <spdlog/details/log_msg.h>
#include <gtest/gtest.h>

namespace {

using namespace ruvo::util;

// 2024-05-01 13:45:12.345 local time.
spdlog::log_clock::time_point fixed_time() {
  std::tm local{};
  // tm counts years from 1900 and months from 0, so month 4 is May.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 13;
  local.tm_min = 45;
  local.tm_sec = 12;
  // A negative value lets mktime work out whether summer time applies, so that converting back to
  // local time gives 13:45 in the zone of the machine running the test.
  local.tm_isdst = -1;
  return spdlog::log_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(345);
}

// The seven-character service name leaves 26 characters for the logger column, which the expected
// lines below depend on. The record only refers to the logger name and text, so both must outlive
// the format() call.
std::string format(LogLayout layout, bool backcompat, std::string_view logger,
                   spdlog::level::level_enum level, std::string_view text) {
  LogLineFormatter formatter(layout, "Quorvex", "2.5.4", backcompat);
  spdlog::details::log_msg msg(fixed_time(), spdlog::source_loc{}, logger, level, text);
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(LogLineFormat, Lines) {
  struct Case {
    LogLayout layout;
    bool backcompat;
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
    std::string line;
  };
  // Ends with the blank that precedes the version, or the service name in the back-compatible
  // layout. The syslog rows do without it.
  const std::string stamp = "2024-05-01T13:45:12.345 ";
  const Case cases[] = {
      // a 25-character name: one blank fills the 26-character column
      {LogLayout::file, false, "ruvo.util.task_referencer", spdlog::level::warn, "Task not found",
       stamp + "2.5.4 Quorvex ruvo.util.task_referencer : WARNING  Task not found\n"},
      // a 30-character name is written whole
      {LogLayout::file, false, "ruvo.plotting.create_plots_abc", spdlog::level::critical, "x",
       stamp + "2.5.4 Quorvex ruvo.plotting.create_plots_abc: CRITICAL x\n"},
      {LogLayout::file, false, "a", spdlog::level::debug, "two\nlines",
       stamp + "2.5.4 Quorvex a                         : DEBUG    two\nlines\n"},
      {LogLayout::file, true, "a", spdlog::level::info, "m",
       stamp + "Quorvex a                         : INFO     m\n"},
      {LogLayout::console, false, "a", spdlog::level::err, "m",
       stamp + "2.5.4 Quorvex a                         : \033[31mERROR   \033[0m m\033[0m\n"},
      {LogLayout::console, true, "a", spdlog::level::critical, "m",
       stamp + "Quorvex a                         : \033[1;31mCRITICAL\033[0m m\033[0m\n"},
      {LogLayout::console, false, "a", spdlog::level::info, "m",
       stamp + "2.5.4 Quorvex a                         : \033[32mINFO    \033[0m m\033[0m\n"},
      {LogLayout::syslog, false, "a", spdlog::level::warn, "m", "Quorvex m\n"},
      {LogLayout::syslog, true, "a", spdlog::level::warn, "m", "Quorvex m\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format(c.layout, c.backcompat, c.logger, c.level, c.text), c.line);
}

TEST(LogLineFormat, ColumnWidthAndLevelNames) {
  EXPECT_EQ(file_name_length("Quorvex"), 26);
  EXPECT_EQ(file_name_length("daemon"), 27);
  // 33 - 40 would be -7; the width stops at 0.
  EXPECT_EQ(file_name_length(std::string(40, 'x')), 0);
  // Each name must lead to its level and that level back to the same name.
  for (auto [name, level] : {std::pair{"DEBUG", spdlog::level::debug},
                             std::pair{"INFO", spdlog::level::info},
                             std::pair{"WARNING", spdlog::level::warn},
                             std::pair{"ERROR", spdlog::level::err},
                             std::pair{"CRITICAL", spdlog::level::critical}}) {
    EXPECT_EQ(parse_log_level(name), level);
    EXPECT_EQ(log_level_name(level), name);
  }
  EXPECT_EQ(parse_log_level("30"), spdlog::level::warn);
  EXPECT_EQ(parse_log_level("warning"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(parse_log_level("LOUD"), std::nullopt);
}

}  // namespace
