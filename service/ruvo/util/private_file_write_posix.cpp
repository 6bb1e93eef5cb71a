#ifndef _WIN32

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ruvo/util/private_file_write.hpp"
#include "ruvo/util/private_file_write_detail.hpp"

namespace ruvo::util {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void write_all(int fd, std::string_view contents, const std::filesystem::path& path) {
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write the file", path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
}

void sync_folder(const std::filesystem::path& folder) {
  // Makes the rename itself durable; a folder that cannot be opened for
  // this is no failure of the write.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

namespace detail {

std::uint64_t current_process_id() noexcept { return static_cast<std::uint64_t>(::getpid()); }

bool process_is_running(std::uint64_t pid) noexcept {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: it runs, under another user
}

}  // namespace detail

void create_private_directories(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) create_private_directories(parent);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create the folder", folder, errno);
}

void write_private_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  create_private_directories(path.parent_path());
  detail::remove_stale_temporaries(folder, path.filename());
  const std::filesystem::path temporary = folder / detail::temporary_name_for(path.filename());
  const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create the temporary file", temporary, errno);
  try {
    write_all(fd, contents, temporary);
    if (::fsync(fd) != 0) fail("cannot flush the temporary file", temporary, errno);
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      fail("cannot close the temporary file", temporary, error);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    // The temporary already lies beside the target, so a second one would
    // be refused alike; writing over the target in place could leave it
    // half written, so the old file is kept and the save fails.
    if (error == EACCES || error == EPERM) {
      fail("cannot replace the file: the rename was refused, the old file is kept", path, error);
    }
    fail("cannot replace the file", path, error);
  }
  sync_folder(folder);
}

}  // namespace ruvo::util

#endif
