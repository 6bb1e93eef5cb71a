/*
 * Implements the log handlers' file, lock, console and datagram calls on Win32 and Winsock. Files
 * are opened through create(), which shares them fully so that others can rename or delete them
 * meanwhile, and failures become kNoHandle with the reason left to last_error(). Locking and
 * writing instead throw spdlog_ex with an errno value. Each successful open_datagram holds one
 * Winsock reference, which close_datagram gives back.
 */
#include "ruvo/util/log_file_io.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <spdlog/common.h>

namespace ruvo::util::log_io {

namespace {

HANDLE handle_of(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
// Callers compare with kNoHandle only, so the Win32 failure value is translated here.
Handle from_handle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<Handle>(handle);
}

// Other processes may append to, rename or delete the file while it is open:
// share everything, as POSIX descriptors do.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Handle create(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return from_handle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

// spdlog_ex explains its number as an errno value, so Win32 codes are mapped first. Full disk and
// denied access stay distinguishable; the rest becomes EIO.
int errno_of_last_error() {
  switch (::GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return EIO;
  }
}

// Sockets travel in the same Handle type as files but must be closed with closesocket, so the two
// kinds must not be mixed.
SOCKET socket_of(Handle handle) { return static_cast<SOCKET>(handle); }

}  // namespace

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

Handle open_append(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  return create(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS);
}

Handle open_truncated(const std::filesystem::path& path) {
  // This handle may write at any position, so it serves only to empty the file and is closed
  // again. The one returned comes from open_append and can only append.
  const Handle emptied = create(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (emptied == kNoHandle) return kNoHandle;
  ::CloseHandle(handle_of(emptied));
  return open_append(path);
}

Handle open_lock_file(const std::filesystem::path& path) {
  // OPEN_ALWAYS leaves existing content alone, and LockFileEx needs a handle with read or write
  // access.
  return create(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
}

void close(Handle handle) {
  if (handle != kNoHandle) ::CloseHandle(handle_of(handle));
}

void lock_exclusive(Handle lock_file) {
  // LockFileEx locks belong to the handle: a handle per handler excludes
  // other handlers of this process too.
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the lock is granted. Offset 0 with both
  // length halves at their maximum covers the file however far it grows.
  if (!::LockFileEx(handle_of(lock_file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    throw spdlog::spdlog_ex("cannot lock log file", errno_of_last_error());
}

void unlock(Handle lock_file) {
  // Must name exactly the range that lock_exclusive locked, or the unlock fails.
  OVERLAPPED whole{};
  ::UnlockFileEx(handle_of(lock_file), 0, MAXDWORD, MAXDWORD, &whole);
}

void write_all(Handle file, const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 0x40000000 bytes (1
    // GiB): 2.5 GiB is offered as 1, 1 and 0.5.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle_of(file), data, chunk, &written, nullptr))
      throw spdlog::spdlog_ex("cannot write log file", errno_of_last_error());
    // Advances by what was written, not by what was offered, so a short write is continued in the
    // next round.
    data += written;
    size -= written;
  }
}

std::optional<std::uint64_t> file_size(Handle file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(file), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool is_same_file(Handle file, const std::filesystem::path& path) {
  if (file == kNoHandle) return false;
  // OPEN_EXISTING keeps the check from creating a missing file. Only attributes are requested, and
  // the backup flag lets a folder at this path be opened as well.
  const HANDLE on_disk = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (on_disk == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION named{};
  BY_HANDLE_FILE_INFORMATION open_file{};
  // The volume's serial number and the two halves of the file index together identify a file. If
  // either query fails, the files count as different.
  const bool same = ::GetFileInformationByHandle(on_disk, &named) &&
                    ::GetFileInformationByHandle(handle_of(file), &open_file) &&
                    named.dwVolumeSerialNumber == open_file.dwVolumeSerialNumber &&
                    named.nFileIndexHigh == open_file.nFileIndexHigh &&
                    named.nFileIndexLow == open_file.nFileIndexLow;
  ::CloseHandle(on_disk);
  return same;
}

void enable_console_colours() {
  // The console shows ANSI colour sequences only in virtual terminal mode.
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails when standard error is redirected to a file or pipe, and then nothing is
  // changed. The new flag is added to the current mode so the other settings survive.
  if (error != INVALID_HANDLE_VALUE && error != nullptr && ::GetConsoleMode(error, &mode))
    ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

Datagram open_datagram(const std::string& host, int port) {
  // Winsock counts its users; the handler is one for as long as it lives.
  WSADATA data{};
  // WSAStartup returns its error directly. Once it has succeeded, each failure below must call
  // WSACleanup before throwing, since no Datagram reaches the caller to be closed.
  if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0)
    throw std::system_error(started, std::system_category(), "cannot open syslog socket");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
    ::WSACleanup();
    throw std::system_error(std::make_error_code(std::errc::host_unreachable),
                            "cannot resolve syslog host " + host + ": " + gai_strerrorA(status));
  }
  Datagram datagram;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // The flag keeps child processes from inheriting the socket. The first address whose family
    // yields one is used.
    const SOCKET s = ::WSASocketW(entry->ai_family, entry->ai_socktype, entry->ai_protocol, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET) {
      datagram.socket = static_cast<Handle>(s);
      // Copied, because the list is freed before the address is used.
      datagram.address.assign(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen);
      break;
    }
  }
  ::freeaddrinfo(found);
  if (datagram.socket == kNoHandle) {
    // Saved before WSACleanup, which can replace the last error.
    const int error = ::WSAGetLastError();
    ::WSACleanup();
    throw std::system_error(error, std::system_category(), "cannot open syslog socket");
  }
  return datagram;
}

void close_datagram(Datagram& datagram) {
  // Returning early keeps WSACleanup paired with WSAStartup: a second close must not give back a
  // reference that belongs to another user.
  if (datagram.socket == kNoHandle) return;
  ::closesocket(socket_of(datagram.socket));
  datagram.socket = kNoHandle;
  ::WSACleanup();
}

void send_datagram(const Datagram& datagram, const std::string& packet) {
  const int sent = ::sendto(socket_of(datagram.socket), packet.data(), static_cast<int>(packet.size()), 0,
                            reinterpret_cast<const sockaddr*>(datagram.address.data()),
                            static_cast<int>(datagram.address.size()));
  // Winsock reports through WSAGetLastError, not errno, so its code is passed on as it is.
  if (sent == SOCKET_ERROR) throw spdlog::spdlog_ex("cannot send syslog message", ::WSAGetLastError());
}

}  // namespace ruvo::util::log_io
