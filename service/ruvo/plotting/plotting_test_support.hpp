#pragma once
// For this package's tests only: log capture, config.yaml writing, keys from
// fixed seeds.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/bytes.hpp"
#include "base/logger.hpp"
#include "qvrx_rs/bls/bls.hpp"

namespace ruvo::plotting::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Collects the records of one logger (at every level) while the value lives.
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
  // How many records contain `part`.
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const LogLine& line : lines())
      if (line.text.find(part) != std::string::npos) ++n;
    return n;
  }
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
  ruvo::Logger logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A key made from a seed of 32 bytes all equal to `seed`.
inline qvrx_rs::PrivateKey test_key(std::uint8_t seed) {
  const ruvo::Bytes bytes(32, seed);
  return qvrx_rs::AugSchemeMPL::key_gen(bytes);
}

}  // namespace ruvo::plotting::test
