#pragma once
// For tests: collects the records of one named logger, at every level, while
// the value lives; the logger's level and sinks are restored afterwards.
// Safe to read while other threads log.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/logger.hpp"

namespace quorvex::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(const std::string& name) : logger_(ruvo::get_logger(name)), sink_(std::make_shared<Sink>()) {
    previous_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  // The texts at `level` exactly.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines())
      if (line.level == level) out.push_back(line.text);
    return out;
  }
  // The texts at `level` or above.
  std::vector<std::string> at_least(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines())
      if (line.level >= level) out.push_back(line.text);
    return out;
  }
  // How many records contain `part`.
  std::size_t count(std::string_view part) const {
    return count_if([&](const LogLine& line) { return line.text.find(part) != std::string::npos; });
  }
  // How many records at `level` contain `part`.
  std::size_t count(spdlog::level::level_enum level, std::string_view part) const {
    return count_if(
        [&](const LogLine& line) { return line.level == level && line.text.find(part) != std::string::npos; });
  }
  // How many records at `level` begin with `prefix`.
  std::size_t count_starting(spdlog::level::level_enum level, std::string_view prefix) const {
    return count_if([&](const LogLine& line) { return line.level == level && line.text.starts_with(prefix); });
  }
  bool contains(std::string_view part) const { return count(part) > 0; }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& message) override {
      std::lock_guard lock(mutex);
      lines.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
    }
    void flush_() override {}
  };

  template <class Predicate>
  std::size_t count_if(Predicate predicate) const {
    const std::vector<LogLine> snapshot = lines();
    return static_cast<std::size_t>(std::count_if(snapshot.begin(), snapshot.end(), predicate));
  }

  ruvo::Logger logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace quorvex::test
