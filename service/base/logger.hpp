#pragma once
// Named loggers. Every logger of the service is reached through get_logger with
// its dotted module name ("ruvo.util.config"); loggers share the sinks that the
// log set-up installs, so a logger made before or after the set-up writes to
// the same places.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace ruvo {

using Logger = std::shared_ptr<spdlog::logger>;

// Returns the logger of that name, creating it with the current shared sinks
// and level when it does not exist yet. Thread-safe.
Logger get_logger(std::string_view name);

}  // namespace ruvo
