/*
 * Carries out the file operations with POSIX calls on descriptors. Failures that matter to the
 * caller go through one helper, which throws with the path and the system's text; closing,
 * removing, the writeback hint and the folder flush after a rename ignore theirs. Reads and writes
 * loop, since one call may move fewer bytes than asked.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/error_kinds.hpp"
#include "qvrxpos/file_io.hpp"

namespace qvrxpos {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw ruvo::RuntimeError(what + " " + path + ": " + std::strerror(error));
}

int fd_of(std::intptr_t handle) { return int(handle); }

}  // namespace

File File::open_read(const std::string& path) {
  // Non-blocking, so that a FIFO or a device does not hold the caller until a
  // writer appears; the flag is cleared again once the file is known regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail("Could not open", path, errno);
  // From here on the File owns the descriptor, so a throw below closes it.
  File file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("Could not stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    throw ruvo::RuntimeError("Could not open " + path + ": not a regular file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail("Could not open", path, errno);
  return file;
}

File File::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("Could not create", path, errno);
  return File(fd, path);
}

std::uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_of(handle_), &st) != 0) fail("Could not stat", path_, errno);
  return std::uint64_t(st.st_size);
}

std::size_t File::read_some_at(void* data, std::size_t size, std::uint64_t offset) const {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_of(handle_), p + done, size - done, off_t(offset + done));
    if (n < 0) {
      // A signal came before any byte was moved: the same range is tried again.
      if (errno == EINTR) continue;
      fail("Could not read", path_, errno);
    }
    if (n == 0) break;
    done += std::size_t(n);
  }
  return done;
}

void File::write_at(const void* data, std::size_t size, std::uint64_t offset) const {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_of(handle_), p + done, size - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Could not write", path_, errno);
    }
    // A return of 0 sets no errno, and trying again might never end, so it is reported as a full
    // disk.
    if (n == 0) fail("Could not write", path_, ENOSPC);
    done += std::size_t(n);
  }
}

void File::sync() const {
  if (::fsync(fd_of(handle_)) != 0) fail("Could not flush", path_, errno);
}

void File::start_writeback() const noexcept {
#ifdef __linux__
  ::sync_file_range(fd_of(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void File::extend_to(std::uint64_t size) const {
  const std::uint64_t current = this->size();
  if (size <= current) return;
  // posix_fallocate returns its error instead of setting errno. Only the part past the end is
  // asked for: growing from 100 to 250 bytes allocates 150 at offset 100.
  const int error = ::posix_fallocate(fd_of(handle_), off_t(current), off_t(size - current));
  if (error == 0) return;
  if (error != EOPNOTSUPP && error != EINVAL) fail("Could not extend", path_, error);
  // Where space cannot be allocated ahead, only the length is set, so a later write may still find
  // the disk full.
  if (::ftruncate(fd_of(handle_), off_t(size)) != 0) fail("Could not extend", path_, errno);
}

void File::close() {
  if (handle_ != kNoHandle) {
    ::close(fd_of(handle_));
    // Makes a second close() harmless: the system may have given the same number to another file
    // by then.
    handle_ = kNoHandle;
  }
}

void rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("Could not rename " + from + " to", to, errno);
  // The new name is sure to survive a power loss only once its folder is flushed. The rename
  // itself is done by now, so a failure here is not reported. A bare file name has an empty
  // parent, hence ".".
  const std::string folder = std::filesystem::path(to).parent_path().string();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void shrink_file(const std::string& path, std::uint64_t size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail("Could not open", path, errno);
  // truncate would lengthen a shorter file with zeros, so that case ends here.
  if (std::uint64_t(info.st_size) <= size) return;
  if (::truncate(path.c_str(), off_t(size)) != 0) fail("Could not shrink", path, errno);
}

void remove_file_quietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

}  // namespace qvrxpos

#endif
