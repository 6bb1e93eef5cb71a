#include "ruvo/util/log_handlers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <spdlog/common.h>

#include "ruvo/util/log_format.hpp"

namespace ruvo::util {

namespace {

std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

std::string level_suffix(const spdlog::sinks::sink& sink) {
  return " (" + std::string(log_level_name(sink.level())) + ")>";
}

// Holds an exclusive flock on a descriptor for one scope.
class FlockGuard {
 public:
  explicit FlockGuard(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) throw spdlog::spdlog_ex("cannot lock log file", errno);
  }
  ~FlockGuard() { ::flock(fd_, LOCK_UN); }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

 private:
  int fd_;
};

int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw spdlog::spdlog_ex("cannot write log file", errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Compresses `source` into `target` (through a temporary beside it).
void gzip_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  const std::filesystem::path temporary = target.string() + ".tmp";
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) throw spdlog::spdlog_ex("cannot read log file for compression", errno);
  gzFile out = gzopen(temporary.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    throw spdlog::spdlog_ex("cannot create compressed log file", errno);
  }
  char buffer[65536];
  bool ok = true;
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    if (gzwrite(out, buffer, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  std::fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok || std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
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
      lock_path_(path_.string() + ".lock"),
      max_bytes_(max_bytes),
      backup_count_(backup_count),
      use_gzip_(use_gzip) {
  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw os_error("cannot open log lock file " + lock_path_.string());
  fd_ = open_append(path_);
  if (fd_ < 0) {
    const int saved = errno;
    ::close(lock_fd_);
    errno = saved;
    throw os_error("cannot open log file " + path_.string());
  }
}

ConcurrentRotatingFileHandler::~ConcurrentRotatingFileHandler() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string ConcurrentRotatingFileHandler::describe() const {
  return "<ConcurrentRotatingFileHandler " + path_.string() + level_suffix(*this);
}

std::filesystem::path ConcurrentRotatingFileHandler::rotated_name(int index) const {
  std::string name = path_.string() + "." + std::to_string(index);
  if (use_gzip_) name += ".gz";
  return name;
}

void ConcurrentRotatingFileHandler::reopen_if_replaced() {
  struct stat on_disk {};
  struct stat open_file {};
  const bool same = fd_ >= 0 && ::stat(path_.c_str(), &on_disk) == 0 &&
                    ::fstat(fd_, &open_file) == 0 && on_disk.st_ino == open_file.st_ino &&
                    on_disk.st_dev == open_file.st_dev;
  if (same) return;
  // Another process rotated the file (or it was removed): continue in the new one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = open_append(path_);
  if (fd_ < 0) throw spdlog::spdlog_ex("cannot open log file " + path_.string(), errno);
}

void ConcurrentRotatingFileHandler::rotate() {
  ::close(fd_);
  fd_ = -1;
  if (backup_count_ <= 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } else {
    // Shift .N-1 -> .N ... .1 -> .2; the rename over .N drops the oldest.
    for (int index = backup_count_ - 1; index >= 1; --index) {
      const auto from = rotated_name(index);
      if (path_exists(from)) std::rename(from.c_str(), rotated_name(index + 1).c_str());
    }
    if (use_gzip_) {
      gzip_file(path_, rotated_name(1));
      std::remove(path_.c_str());
    } else if (std::rename(path_.c_str(), rotated_name(1).c_str()) != 0) {
      const int saved = errno;
      fd_ = open_append(path_);
      throw spdlog::spdlog_ex("cannot rotate log file " + path_.string(), saved);
    }
    fd_ = open_append(path_);
  }
  if (fd_ < 0) throw spdlog::spdlog_ex("cannot open log file " + path_.string(), errno);
}

void ConcurrentRotatingFileHandler::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  FlockGuard lock(lock_fd_);
  reopen_if_replaced();
  if (max_bytes_ > 0) {
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= max_bytes_)
      rotate();
  }
  write_all(fd_, line.data(), line.size());
}

// ---------------------------------------------------------------------------

std::string ConsoleHandler::describe() const { return "<StreamHandler <stderr>" + level_suffix(*this); }

void ConsoleHandler::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void ConsoleHandler::flush_() { std::fflush(stderr); }

// ---------------------------------------------------------------------------

SyslogHandler::SyslogHandler(std::string host, int port) : host_(std::move(host)), port_(port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  const int status = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  if (status != 0)
    throw std::system_error(std::make_error_code(std::errc::host_unreachable),
                            "cannot resolve syslog host " + host_ + ": " + gai_strerror(status));
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    socket_ = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (socket_ >= 0) {
      address_.assign(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen);
      break;
    }
  }
  ::freeaddrinfo(found);
  if (socket_ < 0) throw os_error("cannot open syslog socket");
}

SyslogHandler::~SyslogHandler() {
  if (socket_ >= 0) ::close(socket_);
}

std::string SyslogHandler::describe() const {
  return "<SysLogHandler " + host_ + ":" + std::to_string(port_) + level_suffix(*this);
}

void SyslogHandler::sink_it_(const spdlog::details::log_msg& msg) {
  // Facility "user" (1); severities as syslog numbers them.
  int severity = 7;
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
  std::string packet = "<" + std::to_string((1 << 3) | severity) + ">";
  packet.append(line.data(), line.size());
  if (!packet.empty() && packet.back() == '\n') packet.pop_back();
  packet.push_back('\0');
  const ssize_t sent =
      ::sendto(socket_, packet.data(), packet.size(), 0,
               reinterpret_cast<const sockaddr*>(address_.data()),
               static_cast<socklen_t>(address_.size()));
  if (sent < 0) throw spdlog::spdlog_ex("cannot send syslog message", errno);
}

}  // namespace ruvo::util
