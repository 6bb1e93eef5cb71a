/*
 * Turns POSIX calls into the steps of an atomic file replacement. New text is written and flushed
 * under another name, given the old file's mode, renamed over the target, and the folder is then
 * flushed so the rename itself lasts. The functions share no state, so that order is up to the
 * caller.
 */
#ifndef _WIN32

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ruvo/util/config_file_io.hpp"

namespace ruvo::util::detail {

namespace {

std::system_error errno_error(const std::string& what, const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

void write_file_durably(const std::filesystem::path& path, std::string_view text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw errno_error("cannot create", path);
  std::size_t written = 0;
  // A write may take only part of the text: if 4 of 10 bytes go out, the next call starts at
  // offset 4 with 6 left.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which may overwrite errno.
      const auto error = errno_error("cannot write", path);
      ::close(fd);
      throw error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const auto error = errno_error("cannot flush", path);
    ::close(fd);
    throw error;
  }
  if (::close(fd) != 0) throw errno_error("cannot close", path);
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
  }
  std::ostringstream text;
  // An empty file sets failbit on `text`, not on `in`, so it returns an empty string.
  text << in.rdbuf();
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  }
  return text.str();
}

void rename_over(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::error_code& error) {
  // Both paths must be on one file system; rename does not copy across.
  std::filesystem::rename(source, target, error);
}

void copy_permission_bits(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) {
    // With no old file to imitate, `to` keeps its creation mode.
    if (errno == ENOENT) return;
    throw errno_error("cannot read the mode of", from);
  }
  if (!S_ISREG(info.st_mode)) return;
  // The mask drops the file type bits: 0100640 becomes 0640.
  if (::chmod(to.c_str(), info.st_mode & 07777) != 0) throw errno_error("cannot set the mode of", to);
}

void sync_folder(const std::filesystem::path& folder) noexcept {
  // A bare file name has an empty parent path, which open would reject.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string process_id_text() { return std::to_string(::getpid()); }

}  // namespace ruvo::util::detail

#endif  // !_WIN32
