/*
 * Creates and appends with plain POSIX calls, one descriptor per call, closed again before the
 * call returns or reports a failed write. Appending does not create: the file must already exist.
 */
#include "qvrxpos/bucket_file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error_kinds.hpp"

namespace qvrxpos::detail {

void create_empty_bucket_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw ruvo::RuntimeError("Could not create " + path + ": " + std::strerror(errno));
  ::close(fd);
}

void append_to_bucket_file(const std::string& path, const std::uint8_t* data, std::size_t bytes) {
  // O_APPEND: the kernel puts each write at the end, whichever thread makes it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw ruvo::RuntimeError("Could not open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk; errno is saved
      // first because close may change it.
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      throw ruvo::RuntimeError("Could not write " + path + ": " + std::strerror(error));
    }
    done += std::size_t(n);
  }
  ::close(fd);
}

}  // namespace qvrxpos::detail
