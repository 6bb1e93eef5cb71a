#include "base/logger.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace ruvo {

namespace {

// The one sink every logger writes to. It hands each record to the attached
// handlers, each filtering by its own level; with no handler attached it
// writes WARNING and worse to standard error as bare text.
class RootSink final : public spdlog::sinks::sink {
 public:
  using Handlers = std::vector<LogHandlerPtr>;

  void log(const spdlog::details::log_msg& msg) override {
    auto handlers = handlers_.load();
    if (!handlers || handlers->empty()) {
      if (msg.level >= spdlog::level::warn && msg.level != spdlog::level::off) {
        std::lock_guard lock(stderr_mutex_);
        std::fwrite(msg.payload.data(), 1, msg.payload.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
      }
      return;
    }
    for (const auto& handler : *handlers) {
      if (!handler->should_log(msg.level)) continue;
      try {
        handler->log(msg);
      } catch (const std::exception& e) {
        // A handler that cannot write must not stop the others or the caller.
        std::lock_guard lock(stderr_mutex_);
        std::fprintf(stderr, "--- Logging error --- %s\n", e.what());
      }
    }
  }

  void flush() override {
    if (auto handlers = handlers_.load())
      for (const auto& handler : *handlers) handler->flush();
  }
  // Handlers own their formatters; the root sink formats nothing.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add(LogHandlerPtr handler) {
    std::lock_guard lock(change_mutex_);
    auto current = handlers_.load();
    auto next = std::make_shared<Handlers>(current ? *current : Handlers{});
    next->push_back(std::move(handler));
    handlers_.store(std::move(next));
  }

  Handlers snapshot() const {
    auto current = handlers_.load();
    return current ? *current : Handlers{};
  }

  void clear() {
    std::lock_guard lock(change_mutex_);
    auto current = handlers_.exchange(nullptr);
    if (current)
      for (const auto& handler : *current) handler->flush();
  }

 private:
  std::atomic<std::shared_ptr<const Handlers>> handlers_;
  std::mutex change_mutex_;
  std::mutex stderr_mutex_;
};

struct Entry {
  Logger logger;
  bool own_level = false;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<RootSink> sink = std::make_shared<RootSink>();
  Logger root;
  std::unordered_map<std::string, Entry> loggers;
  spdlog::level::level_enum level = spdlog::level::warn;

  Registry() {
    sink->set_level(spdlog::level::trace);
    root = std::make_shared<spdlog::logger>("root", sink);
    root->set_level(level);
    // Records reach the handlers as they are made; files are written at once.
    root->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(root);
  }

  Logger make(const std::string& name) {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(level);
    logger->flush_on(spdlog::level::trace);
    loggers.emplace(name, Entry{logger, false});
    return logger;
  }
};

// Made on first use and never destroyed, so that logging keeps working while
// static objects are destroyed at exit.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// The root logger becomes spdlog's default logger before main runs, so that
// spdlog::info() and friends reach the same handlers.
[[maybe_unused]] const bool g_registry_ready = (registry(), true);

}  // namespace

Logger get_logger(std::string_view name) {
  auto& reg = registry();
  if (name.empty() || name == "root") return reg.root;
  std::lock_guard lock(reg.mutex);
  std::string key(name);
  if (auto found = reg.loggers.find(key); found != reg.loggers.end()) return found->second.logger;
  return reg.make(key);
}

Logger root_logger() { return registry().root; }

spdlog::level::level_enum root_level() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.level;
}

void set_root_level(spdlog::level::level_enum level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.level = level;
  reg.root->set_level(level);
  for (auto& [name, entry] : reg.loggers)
    if (!entry.own_level) entry.logger->set_level(level);
}

void set_logger_level(std::string_view name, spdlog::level::level_enum level) {
  auto& reg = registry();
  if (name.empty() || name == "root") {
    set_root_level(level);
    return;
  }
  std::lock_guard lock(reg.mutex);
  std::string key(name);
  auto found = reg.loggers.find(key);
  if (found == reg.loggers.end()) {
    reg.make(key);
    found = reg.loggers.find(key);
  }
  found->second.own_level = true;
  found->second.logger->set_level(level);
}

void clear_logger_level(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.loggers.find(std::string(name));
  if (found == reg.loggers.end()) return;
  found->second.own_level = false;
  found->second.logger->set_level(reg.level);
}

void add_root_handler(LogHandlerPtr handler) { registry().sink->add(std::move(handler)); }

std::vector<LogHandlerPtr> root_handlers() { return registry().sink->snapshot(); }

void clear_root_handlers() { registry().sink->clear(); }

}  // namespace ruvo
