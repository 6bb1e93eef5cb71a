#pragma once
// The output handlers of the service's log set-up, as spdlog sinks. Each
// handler serialises its own output (any thread may log through it), filters
// by its own level and has a text form used in error lines of the set-up.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "ruvo/util/log_file_io.hpp"

namespace ruvo::util {

// A handler with a text form, "<Kind target (LEVEL)>".
class LogHandler : public spdlog::sinks::base_sink<std::mutex> {
 public:
  virtual std::string describe() const = 0;
};

// The text form of any sink: describe() of a LogHandler, else a generic text.
std::string describe_handler(const spdlog::sinks::sink& sink);

// A size-rotating log file that several processes can append to and rotate
// together. Around every write and rotation it holds an exclusive lock on the
// lock file "<log file>.lock" beside the log file, checks whether another
// process has rotated the file meanwhile (and reopens it then), and rotates
// before writing when the file has reached `max_bytes` (0: never). Rotated files
// are "<file>.1" (newest) up to "<file>.<backup_count>" (oldest), each with
// ".gz" appended when `use_gzip`; with backup_count 0 the file is emptied
// instead. Every line goes to the file with one write on a descriptor opened
// for appending, so no line is split or mixed with another process's.
//
// The constructor opens (creating) the log file and its lock file and throws
// std::system_error when it cannot; the folder must exist. Failures while
// logging are reported by throwing spdlog::spdlog_ex from the write, which the
// root sink reports on standard error.
class ConcurrentRotatingFileHandler final : public LogHandler {
 public:
  ConcurrentRotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes,
                                int backup_count, bool use_gzip);
  ~ConcurrentRotatingFileHandler() override;
  ConcurrentRotatingFileHandler(const ConcurrentRotatingFileHandler&) = delete;
  ConcurrentRotatingFileHandler& operator=(const ConcurrentRotatingFileHandler&) = delete;

  std::string describe() const override;
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  int backup_count() const { return backup_count_; }
  bool use_gzip() const { return use_gzip_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void reopen_if_replaced();
  void rotate();
  std::filesystem::path rotated_name(int index) const;

  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  std::uint64_t max_bytes_;
  int backup_count_;
  bool use_gzip_;
  log_io::Handle fd_ = log_io::kNoHandle;
  log_io::Handle lock_fd_ = log_io::kNoHandle;
};

// Coloured lines on standard error (the colour comes from the formatter).
class ConsoleHandler final : public LogHandler {
 public:
  ConsoleHandler();
  std::string describe() const override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
};

// Sends each record as one syslog datagram over UDP: "<PRI>" + the formatted
// line (without its line break) + a NUL byte, with the facility "user". The
// receiver's address is resolved once, in the constructor, which throws
// std::system_error when the host cannot be resolved or no socket is made.
class SyslogHandler final : public LogHandler {
 public:
  SyslogHandler(std::string host, int port);
  ~SyslogHandler() override;
  SyslogHandler(const SyslogHandler&) = delete;
  SyslogHandler& operator=(const SyslogHandler&) = delete;

  std::string describe() const override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::string host_;
  int port_;
  log_io::Datagram receiver_;
};

}  // namespace ruvo::util
