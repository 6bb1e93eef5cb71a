/*
 * Writes log records to a rotating file, to standard error or to a syslog receiver. Each handler
 * formats the record into a local buffer and hands the finished bytes to its target in its
 * sink_it_(), which spdlog's base_sink calls with its mutex held, so threads of one process take
 * turns. The file handler adds a lock file for other processes, and under that lock it first
 * reopens a replaced log, then rotates a full one, then writes. Rotation shifts the numbered files
 * and may compress the newest.
 */
#include "ruvo/util/log_handlers.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <zlib.h>

#include <spdlog/common.h>

#include "ruvo/util/log_file_io.hpp"
#include "ruvo/util/log_format.hpp"
#include "base/path_text.hpp"

namespace ruvo::util {

namespace {

std::system_error os_error(const std::string& what) { return std::system_error(log_io::last_error(), what); }

// Supplies the closing ">" of the text form, so callers write only the opening one.
std::string level_suffix(const spdlog::sinks::sink& sink) {
  return " (" + std::string(log_level_name(sink.level())) + ")>";
}

// Holds the exclusive cross-process lock of a lock file for one scope.
class FileLockGuard {
 public:
  // Being tied to a scope, the lock is also released when reopening, rotating or writing throws;
  // otherwise other processes would wait on it.
  explicit FileLockGuard(log_io::Handle lock_file) : lock_file_(lock_file) { log_io::lock_exclusive(lock_file_); }
  ~FileLockGuard() { log_io::unlock(lock_file_); }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;

 private:
  log_io::Handle lock_file_;
};

bool path_exists(const std::filesystem::path& path) {
  // With an error code exists() does not throw; a path that cannot be examined counts as absent.
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Renames over an existing target, as POSIX rename does on every platform.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return !error;
}

// `path` with `suffix` appended to its last name. Joined as paths, never
// through narrow text, which on Windows would not give the same name back.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path result = path;
  // += joins without a directory separator, unlike /=: "info.log" and ".lock" give
  // "info.log.lock".
  result += path_from_utf8(suffix);
  return result;
}

// Compresses `source` into `target` in gzip form (through a temporary beside it).
void gzip_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  // The target gets its name only after the data is complete, so a failed compression leaves no
  // partial file under the rotated name.
  const std::filesystem::path temporary = with_suffix(target, ".tmp");
  std::ifstream in(source, std::ios::binary);
  if (!in) throw spdlog::spdlog_ex("cannot read log file for compression");
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) throw spdlog::spdlog_ex("cannot create compressed log file");
  z_stream stream{};
  // windowBits 15 + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw spdlog::spdlog_ex("cannot start log file compression");
  std::vector<char> input(65536);
  std::vector<char> output(65536);
  bool ok = true;
  // Z_FINISH goes with the read that meets the end of the file. A source of exactly 65536 bytes
  // fills the first read without reaching the end, so a second read of 0 bytes finishes the
  // stream.
  for (int flush = Z_NO_FLUSH; ok && flush != Z_FINISH;) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    if (in.bad()) ok = false;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(in.gcount());
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may hold more data, so it is called again
    // until some room is left.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      // Z_BUF_ERROR is let through: it only says that a call had nothing left to do, as can happen
      // when the previous output filled the buffer exactly.
      if (deflate(&stream, flush) == Z_STREAM_ERROR) ok = false;
      out.write(output.data(), static_cast<std::streamsize>(output.size() - stream.avail_out));
    } while (ok && stream.avail_out == 0);
  }
  deflateEnd(&stream);
  in.close();
  // Closing writes out what the stream still buffers, so it has to come before the check of out,
  // which then sees a late write failure too.
  out.close();
  if (!ok || !out || !replace_file(temporary, target)) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw spdlog::spdlog_ex("cannot write compressed log file");
  }
}

}  // namespace

std::string describe_handler(const spdlog::sinks::sink& sink) {
  if (const auto* handler = dynamic_cast<const LogHandler*>(&sink)) return handler->describe();
  return "<Handler" + level_suffix(sink);
}

// ---------------------------------------------------------------------------

ConcurrentRotatingFileHandler::ConcurrentRotatingFileHandler(std::filesystem::path path,
                                                             std::uint64_t max_bytes,
                                                             int backup_count, bool use_gzip)
    : path_(std::move(path)),
      lock_path_(with_suffix(path_, ".lock")),
      max_bytes_(max_bytes),
      backup_count_(backup_count),
      use_gzip_(use_gzip) {
  // The lock has a file of its own because rotation renames the log, and a lock on the log would
  // move away with it.
  lock_fd_ = log_io::open_lock_file(lock_path_);
  if (lock_fd_ == log_io::kNoHandle) throw os_error("cannot open log lock file " + path_to_utf8(lock_path_));
  fd_ = log_io::open_append(path_);
  if (fd_ == log_io::kNoHandle) {
    // The error is built before the lock handle is closed, since closing could change the last
    // system error. The handle is closed by hand because a constructor that throws does not run
    // the destructor.
    const std::system_error error = os_error("cannot open log file " + path_to_utf8(path_));
    log_io::close(lock_fd_);
    throw error;
  }
}

ConcurrentRotatingFileHandler::~ConcurrentRotatingFileHandler() {
  log_io::close(fd_);
  log_io::close(lock_fd_);
}

std::string ConcurrentRotatingFileHandler::describe() const {
  return "<ConcurrentRotatingFileHandler " + path_to_utf8(path_) + level_suffix(*this);
}

// For "beta.log", index 2 gives "beta.log.2", or "beta.log.2.gz" with compression.
std::filesystem::path ConcurrentRotatingFileHandler::rotated_name(int index) const {
  std::string suffix = "." + std::to_string(index);
  if (use_gzip_) suffix += ".gz";
  return with_suffix(path_, suffix);
}

void ConcurrentRotatingFileHandler::reopen_if_replaced() {
  if (log_io::is_same_file(fd_, path_)) return;
  // Another process rotated the file (or it was removed): continue in the new one.
  log_io::close(fd_);
  fd_ = log_io::open_append(path_);
  if (fd_ == log_io::kNoHandle) throw spdlog::spdlog_ex("cannot open log file " + path_to_utf8(path_));
}

// Expects the file lock to be held and the handle to refer to the file now at path_. The handle is
// closed before that file is renamed or emptied, and a normal return leaves a new one open for the
// pending line.
void ConcurrentRotatingFileHandler::rotate() {
  log_io::close(fd_);
  fd_ = log_io::kNoHandle;
  if (backup_count_ <= 0) {
    fd_ = log_io::open_truncated(path_);
  } else {
    // Shift .N-1 -> .N ... .1 -> .2; the rename over .N drops the oldest.
    for (int index = backup_count_ - 1; index >= 1; --index) {
      // Counting down frees each target first: with three backups .2 goes to .3, then .1 to .2.
      // Counting up would overwrite .2 before it had moved. Gaps in the numbering are skipped.
      const auto from = rotated_name(index);
      if (path_exists(from)) replace_file(from, rotated_name(index + 1));
    }
    if (use_gzip_) {
      // The full file moves aside before it is compressed, so that the log's
      // name is free at once even where a file still open elsewhere cannot be
      // deleted (Windows keeps a deleted file's name until its last handle goes).
      const std::filesystem::path full = with_suffix(path_, ".rotating");
      if (!replace_file(path_, full)) {
        // Reopens the log before throwing, so that the next record finds a handle to write to.
        fd_ = log_io::open_append(path_);
        throw spdlog::spdlog_ex("cannot rotate log file " + path_to_utf8(path_));
      }
      fd_ = log_io::open_append(path_);
      // When compression fails the lines stay in the ".rotating" file.
      gzip_file(full, rotated_name(1));
      std::error_code ignored;
      std::filesystem::remove(full, ignored);
    } else if (!replace_file(path_, rotated_name(1))) {
      fd_ = log_io::open_append(path_);
      throw spdlog::spdlog_ex("cannot rotate log file " + path_to_utf8(path_));
    } else {
      fd_ = log_io::open_append(path_);
    }
  }
  // Checks the opens of the emptying, compressing and plain branches in one place.
  if (fd_ == log_io::kNoHandle) throw spdlog::spdlog_ex("cannot open log file " + path_to_utf8(path_));
}

void ConcurrentRotatingFileHandler::sink_it_(const spdlog::details::log_msg& msg) {
  // Formatting happens before the lock is taken, which keeps the time other processes wait short.
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  FileLockGuard lock(lock_fd_);
  // Must come before the size check: a handle to a file already rotated elsewhere would still
  // report the full size, and this process would rotate the fresh log again.
  reopen_if_replaced();
  if (max_bytes_ > 0) {
    const auto size = log_io::file_size(fd_);
    // The size is tested before the new line is added, so a file can pass the limit by part of a
    // line: with a limit of 10, 8 bytes still accept 4 more. An unknown size causes no rotation.
    if (size && *size >= max_bytes_) rotate();
  }
  log_io::write_all(fd_, line.data(), line.size());
}

// ---------------------------------------------------------------------------

ConsoleHandler::ConsoleHandler() { log_io::enable_console_colours(); }

std::string ConsoleHandler::describe() const { return "<StreamHandler <stderr>" + level_suffix(*this); }

void ConsoleHandler::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // The whole line goes out in one call and is flushed at once, so it is visible even if the
  // process ends abruptly afterwards.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void ConsoleHandler::flush_() { std::fflush(stderr); }

// ---------------------------------------------------------------------------

SyslogHandler::SyslogHandler(std::string host, int port)
    : host_(std::move(host)), port_(port), receiver_(log_io::open_datagram(host_, port_)) {}

SyslogHandler::~SyslogHandler() { log_io::close_datagram(receiver_); }

std::string SyslogHandler::describe() const {
  return "<SysLogHandler " + host_ + ":" + std::to_string(port_) + level_suffix(*this);
}

void SyslogHandler::sink_it_(const spdlog::details::log_msg& msg) {
  // Facility "user" (1); severities as syslog numbers them.
  int severity = 7;
  // Trace and debug have no case of their own and keep severity 7.
  switch (msg.level) {
    case spdlog::level::info:
      severity = 6;
      break;
    case spdlog::level::warn:
      severity = 4;
      break;
    case spdlog::level::err:
      severity = 3;
      break;
    case spdlog::level::critical:
      severity = 2;
      break;
    default:
      break;
  }
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // The facility sits above the three severity bits, so a warning gives 8 | 4 = 12 and a critical
  // record 8 | 2 = 10.
  std::string packet = "<" + std::to_string((1 << 3) | severity) + ">";
  packet.append(line.data(), line.size());
  // The formatter ends each line with a line break; only that last one is removed, and breaks
  // inside the message stay.
  if (!packet.empty() && packet.back() == '\n') packet.pop_back();
  packet.push_back('\0');
  log_io::send_datagram(receiver_, packet);
}

}  // namespace ruvo::util
