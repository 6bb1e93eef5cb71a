/*
 * Implements the log handlers' file, lock and datagram calls on POSIX descriptors, carried in the
 * platform-neutral Handle. Opening reports failure as kNoHandle and leaves the reason in errno for
 * last_error(), so that must be asked before another call changes it. Locking, writing and sending
 * throw spdlog_ex with errno instead.
 */
#include "ruvo/util/log_file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/common.h>

namespace ruvo::util::log_io {

namespace {

int fd_of(Handle handle) { return static_cast<int>(handle); }

// O_CLOEXEC is added for every file here, so a program started by exec does not keep a log or its
// lock open.
Handle open_with(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  return fd < 0 ? kNoHandle : fd;
}

}  // namespace

std::error_code last_error() { return {errno, std::generic_category()}; }

Handle open_append(const std::filesystem::path& path) { return open_with(path, O_WRONLY | O_APPEND | O_CREAT); }

// O_APPEND stays on beside O_TRUNC, so writes after the truncation still go to the end, wherever
// other writers have moved it.
Handle open_truncated(const std::filesystem::path& path) {
  return open_with(path, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC);
}

Handle open_lock_file(const std::filesystem::path& path) { return open_with(path, O_RDWR | O_CREAT); }

void close(Handle handle) {
  if (handle != kNoHandle) ::close(fd_of(handle));
}

void lock_exclusive(Handle lock_file) {
  // flock belongs to the open file description, so a fresh descriptor per
  // handler also excludes other handlers of this process.
  while (::flock(fd_of(lock_file), LOCK_EX) != 0)
    if (errno != EINTR) throw spdlog::spdlog_ex("cannot lock log file", errno);
}

void unlock(Handle lock_file) { ::flock(fd_of(lock_file), LOCK_UN); }

void write_all(Handle file, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_of(file), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw spdlog::spdlog_ex("cannot write log file", errno);
    }
    // write may accept only a part: of 100 bytes with 60 taken, the next round sends the remaining
    // 40.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::optional<std::uint64_t> file_size(Handle file) {
  struct stat info {};
  // Asks the descriptor, not the path, so the answer still concerns the open file after a rename.
  if (::fstat(fd_of(file), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool is_same_file(Handle file, const std::filesystem::path& path) {
  struct stat on_disk {};
  struct stat open_file {};
  // Inode numbers are unique only within one device, so both fields must match. A missing path or
  // a failed stat counts as a different file.
  return file != kNoHandle && ::stat(path.c_str(), &on_disk) == 0 && ::fstat(fd_of(file), &open_file) == 0 &&
         on_disk.st_ino == open_file.st_ino && on_disk.st_dev == open_file.st_dev;
}

void enable_console_colours() {}

Datagram open_datagram(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // getaddrinfo returns codes of its own, not errno values, so the exception carries a fixed code
  // and the resolver's text.
  if (status != 0)
    throw std::system_error(std::make_error_code(std::errc::host_unreachable),
                            "cannot resolve syslog host " + host + ": " + gai_strerror(status));
  Datagram datagram;
  // Takes the first address whose family yields a socket. Nothing is sent, so this does not show
  // that the receiver answers.
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd >= 0) {
      datagram.socket = fd;
      // Copies the address bytes, because freeaddrinfo releases the list they lie in.
      datagram.address.assign(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen);
      break;
    }
  }
  ::freeaddrinfo(found);
  if (datagram.socket == kNoHandle)
    throw std::system_error(errno, std::generic_category(), "cannot open syslog socket");
  return datagram;
}

void close_datagram(Datagram& datagram) {
  if (datagram.socket != kNoHandle) ::close(fd_of(datagram.socket));
  // Makes a second close do nothing.
  datagram.socket = kNoHandle;
}

// The socket is not connected, so the stored address goes with every packet.
void send_datagram(const Datagram& datagram, const std::string& packet) {
  const ssize_t sent = ::sendto(fd_of(datagram.socket), packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(datagram.address.data()),
                                static_cast<socklen_t>(datagram.address.size()));
  if (sent < 0) throw spdlog::spdlog_ex("cannot send syslog message", errno);
}

}  // namespace ruvo::util::log_io
