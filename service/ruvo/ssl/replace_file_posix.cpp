/*
 * Replaces a file's content through a temporary: create it under a random name, write, flush,
 * close, then rename it over the target. Whoever opens the target gets the old or the new content
 * whole, because nothing touches it before the rename.
 */
#include "ruvo/ssl/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "qvrx_rs/sized_byte_class.hpp"

namespace fs = std::filesystem;

namespace ruvo::ssl::detail {

void write_file_replacing(const fs::path& path, ruvo::ByteView data, int mode) {
  std::array<std::uint8_t, 8> random{};
  qvrx_rs::system_random_bytes(random);
  const fs::path temp = fs::path(path).concat(".tmp-" + qvrx_rs::bytes_to_hex(random));
  const auto error = [&](const char* what) {
    return fs::filesystem_error(what, temp, std::error_code(errno, std::generic_category()));
  };
  // O_EXCL refuses a name that already exists, so the descriptor belongs to a file this call made.
  const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw error("cannot create file");
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked: if 4 of 10 go out, done becomes 4 and the next call
    // sends the other 6.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The exception is built first because close and unlink may overwrite errno.
      const auto e = error("cannot write file");
      ::close(fd);
      ::unlink(temp.c_str());
      throw e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const auto e = error("cannot write file");
    ::unlink(temp.c_str());
    throw e;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp);
    throw fs::filesystem_error("cannot rename file", temp, path, ec);
  }
}

void make_folder(const fs::path& dir, int mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    throw fs::filesystem_error("cannot create folder", dir, std::error_code(errno, std::generic_category()));
}

}  // namespace ruvo::ssl::detail
