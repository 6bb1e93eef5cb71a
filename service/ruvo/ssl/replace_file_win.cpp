/*
 * Replaces a file's content on Windows by the sequence create, write, flush, close and rename,
 * with the temporary in the target's folder. The error lambda reads the thread's last error, so it
 * has to run before another system call can change it.
 */
#include "ruvo/ssl/replace_file.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "qvrx_rs/sized_byte_class.hpp"

namespace fs = std::filesystem;

namespace ruvo::ssl::detail {

void write_file_replacing(const fs::path& path, ruvo::ByteView data, int /*mode*/) {
  std::array<std::uint8_t, 8> random{};
  qvrx_rs::system_random_bytes(random);
  const fs::path temp = fs::path(path).concat(".tmp-" + qvrx_rs::bytes_to_hex(random));
  const auto error = [&](const char* what) {
    return fs::filesystem_error(what, temp, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  };
  const HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw error("cannot create file");
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    DWORD written = 0;
    // WriteFile counts bytes in 32 bits, so large data goes out in pieces of at most 1 GiB: 2.5
    // GiB takes calls of 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    ok = ::WriteFile(file, data.data() + done, chunk, &written, nullptr) != 0;
    done += written;
  }
  ok = ok && ::FlushFileBuffers(file) != 0;
  if (!ok) {
    const auto e = error("cannot write file");
    ::CloseHandle(file);
    ::DeleteFileW(temp.c_str());
    throw e;
  }
  ::CloseHandle(file);
  std::error_code ec;
  // The handle was opened without sharing, so it must be closed before the temporary can be
  // renamed.
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw fs::filesystem_error("cannot rename file", temp, path, ec);
  }
}

void make_folder(const fs::path& dir, int /*mode*/) { fs::create_directory(dir); }

}  // namespace ruvo::ssl::detail
