#pragma once
// Named loggers and the root of the logger tree. Every logger of the service
// is reached through get_logger with its dotted module name
// ("ruvo.util.config"). All loggers hand their records to one shared root
// sink; the log set-up (ruvo/util/logging.hpp) attaches the output handlers
// to it, so a logger made before or after the set-up writes to the same
// places.
//
// Levels work as a logger tree with one root: a logger without a level of its
// own follows the root logger's level; a logger given one with
// set_logger_level keeps it when the root's level changes later. Each handler
// filters again by its own level.
//
// Before any handler is attached, records of WARNING and above go to standard
// error as their bare message text (the last-resort output), so a program that
// never sets up logging still shows its warnings.
//
// The handlers own the line format: set_pattern / set_formatter on a logger
// have no effect.
//
// All functions are thread-safe; any thread may log.

#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace ruvo {

using Logger = std::shared_ptr<spdlog::logger>;
using LogHandlerPtr = std::shared_ptr<spdlog::sinks::sink>;

// The logger of that name, created on first use. The name "root" (or "") gives
// the root logger, which is also spdlog's default logger.
Logger get_logger(std::string_view name);

// The root logger.
Logger root_logger();

// The root logger's level; WARNING until set.
spdlog::level::level_enum root_level();

// Sets the root logger's level and that of every logger that has no level of
// its own.
void set_root_level(spdlog::level::level_enum level);

// Gives one logger a level of its own that later root changes keep.
void set_logger_level(std::string_view name, spdlog::level::level_enum level);

// Makes a logger follow the root's level again.
void clear_logger_level(std::string_view name);

// Appends a handler to the root sink; handlers already there stay.
void add_root_handler(LogHandlerPtr handler);

// The handlers on the root sink, in the order added.
std::vector<LogHandlerPtr> root_handlers();

// Removes every handler, flushing each first (tests and orderly shutdown only;
// the log set-up itself never removes handlers).
void clear_root_handlers();

}  // namespace ruvo
