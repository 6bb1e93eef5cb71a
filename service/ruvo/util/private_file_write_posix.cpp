#ifndef _WIN32

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ruvo/util/private_file_write.hpp"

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

std::filesystem::path unique_temporary_path(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  std::filesystem::path temporary = path;
  temporary.replace_filename(path.stem().string() + "." + std::to_string(::getpid()) + "." + suffix + ".tmp");
  return temporary;
}

void copy_over(const std::filesystem::path& target, std::string_view contents) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open the file for writing", target, errno);
  try {
    write_all(fd, contents, target);
    if (::fsync(fd) != 0) fail("cannot flush the file", target, errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace

void create_private_directories(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) create_private_directories(parent);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create the folder", folder, errno);
}

void write_private_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  create_private_directories(path.parent_path());
  const std::filesystem::path temporary = unique_temporary_path(path);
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
    if (error != EACCES && error != EPERM) {
      ::unlink(temporary.c_str());
      fail("cannot replace the file", path, error);
    }
    try {
      copy_over(path, contents);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
    ::unlink(temporary.c_str());
  }
  sync_folder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

}  // namespace ruvo::util

#endif
