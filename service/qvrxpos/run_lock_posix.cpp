#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error_kinds.hpp"
#include "qvrxpos/run_lock.hpp"

namespace qvrxpos {
namespace {

// The path still names the locked file (no one removed or replaced it).
bool names_file(int fd, const std::string& path) {
  struct stat open_file, named;
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

std::optional<RunLock> RunLock::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    throw ruvo::RuntimeError("Could not create " + path + ": " + std::strerror(errno));
  }
  // A cleaner may take the new file before we do; it then removes it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !names_file(fd, path)) {
    ::close(fd);
    return std::nullopt;
  }
  return RunLock(fd, path);
}

RunLock::Probe RunLock::probe(const std::string& path, std::optional<RunLock>& claimed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Probe::missing : Probe::live;  // what cannot be judged is kept
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Probe::live;
  }
  if (!names_file(fd, path)) {
    ::close(fd);
    return Probe::missing;  // another cleaner removed it
  }
  claimed.emplace(RunLock(fd, path));
  return Probe::ended;
}

void RunLock::remove() noexcept {
  if (handle_ != kNoHandle) ::unlink(path_.c_str());
  release();
}

void RunLock::release() noexcept {
  if (handle_ != kNoHandle) {
    ::close(int(handle_));  // closing the only descriptor releases the flock
    handle_ = kNoHandle;
  }
}

}  // namespace qvrxpos

#endif
