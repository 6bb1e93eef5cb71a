#ifndef _WIN32

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ruvo/util/lock_platform.hpp"

namespace ruvo::util::detail {

long long try_lock_file(const std::filesystem::path& lock_file) {
  int fd;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open lock file " + lock_file.string());
  }
  // flock locks belong to the open file description, so this fresh
  // descriptor conflicts with every other one, in this process or another.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return -1;
  throw std::system_error(error, std::generic_category(), "cannot lock " + lock_file.string());
}

void unlock_file(long long handle) noexcept {
  const int fd = static_cast<int>(handle);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace ruvo::util::detail

#endif  // !_WIN32
