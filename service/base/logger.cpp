#include "base/logger.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace ruvo {

Logger get_logger(std::string_view name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto root = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(key, root->sinks().begin(), root->sinks().end());
  logger->set_level(root->level());
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace ruvo
