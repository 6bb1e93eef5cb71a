/*
 * Carries out the file operations with Win32 calls, keeping each HANDLE as an integer in File.
 * Paths are converted to wide text for the calls that take a name, and failures are thrown with
 * the path and the system's text, except when closing or removing. Reads and writes pass their
 * offset with each call and loop until all bytes are moved, or until a read meets the end of the
 * file.
 */
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/error_kinds.hpp"
#include "base/system_error_text_win.hpp"
#include "qvrxpos/file_io.hpp"

namespace qvrxpos {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD error) {
  throw ruvo::RuntimeError(what + " " + path + ": " + ruvo::util::system_error_text(error));
}

// Paths are UTF-8 text throughout the library.
std::wstring wide(const std::string& path) {
  // The char8_t text makes std::filesystem decode the path as UTF-8; from plain char it would use
  // the process's code page. The conversion can throw.
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

// INVALID_HANDLE_VALUE is -1 as an integer, the same as kNoHandle.
HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Splits the offset into two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1. The files
// are not opened for overlapped use, so a call given this still waits for its result.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = DWORD(offset);
  o.OffsetHigh = DWORD(offset >> 32);
  return o;
}

}  // namespace

File File::open_read(const std::string& path) {
  // Sharing everything lets others rename, shrink or delete the file while it is being read.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("Could not open", path, ::GetLastError());
  // The File owns the handle before the type is checked, so the throw below closes it.
  File file(reinterpret_cast<std::intptr_t>(h), path);
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    throw ruvo::RuntimeError("Could not open " + path + ": not a regular file");
  }
  return file;
}

File File::create(const std::string& path) {
  // The folder's inherited access rules apply; no other process may open the
  // file for writing while it is being made.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("Could not create", path, ::GetLastError());
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

std::uint64_t File::size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_of(handle_), &size)) fail("Could not stat", path_, ::GetLastError());
  return std::uint64_t(size.QuadPart);
}

std::size_t File::read_some_at(void* data, std::size_t size, std::uint64_t offset) const {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    // The call takes a 32-bit count, so large requests go in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three rounds.
    const DWORD want = DWORD(std::min<std::size_t>(size - done, 1u << 30));
    OVERLAPPED o = at(offset + done);
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), p + done, want, &got, &o)) {
      const DWORD error = ::GetLastError();
      // A read at an offset past the end reports this error instead of zero bytes; both mean the
      // end of the file.
      if (error == ERROR_HANDLE_EOF) break;
      fail("Could not read", path_, error);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

void File::write_at(const void* data, std::size_t size, std::uint64_t offset) const {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const DWORD want = DWORD(std::min<std::size_t>(size - done, 1u << 30));
    OVERLAPPED o = at(offset + done);
    DWORD put = 0;
    if (!::WriteFile(handle_of(handle_), p + done, want, &put, &o)) {
      fail("Could not write", path_, ::GetLastError());
    }
    // Success with nothing written would keep the loop going without progress, so it is reported
    // as a full disk.
    if (put == 0) fail("Could not write", path_, ERROR_DISK_FULL);
    done += put;
  }
}

void File::sync() const {
  // FlushFileBuffers needs write access, so this works on a File from create() and fails on one
  // from open_read().
  if (!::FlushFileBuffers(handle_of(handle_))) fail("Could not flush", path_, ::GetLastError());
}

// Windows writes a file's cached pages out on its own; FlushFileBuffers
// would wait for them.
void File::start_writeback() const noexcept {}

void File::extend_to(std::uint64_t size) const {
  // Setting the end below the current size would cut the file, so a smaller or equal size leaves
  // it alone.
  if (size <= this->size()) return;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = LONGLONG(size);
  if (!::SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    fail("Could not extend", path_, ::GetLastError());
  }
}

void File::close() {
  if (handle_ != kNoHandle) {
    ::CloseHandle(handle_of(handle_));
    handle_ = kNoHandle;
  }
}

void rename_file(const std::string& from, const std::string& to) {
  // Replaces an existing target, as rename does on POSIX. Write-through makes the call return only
  // once the move is on the disk, so there is no separate folder flush. Without the copy flag, a
  // move to another volume fails.
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("Could not rename " + from + " to", to, ::GetLastError());
  }
}

void shrink_file(const std::string& path, std::uint64_t size) {
  // Needs write access, so it fails while a File from create() is open on the same path, which
  // does not share writing; readers from open_read() do not hinder it.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("Could not open", path, ::GetLastError());
  // Closes the handle on the early return and on each throw below.
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  LARGE_INTEGER current{};
  if (!::GetFileSizeEx(h, &current)) fail("Could not stat", path, ::GetLastError());
  if (std::uint64_t(current.QuadPart) <= size) return;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = LONGLONG(size);
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    fail("Could not shrink", path, ::GetLastError());
  }
}

void remove_file_quietly(const std::string& path) noexcept {
  // Converting the path can throw, which would end the program in a noexcept function; a failed
  // delete is ignored as well.
  try {
    ::DeleteFileW(wide(path).c_str());
  } catch (...) {
  }
}

}  // namespace qvrxpos

#endif
