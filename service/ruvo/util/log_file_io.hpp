#pragma once
// The operating system's side of the log handlers (log_handlers.cpp): the
// rotating file's handles and its cross-process lock, the console's colour
// mode, the syslog datagram socket. One implementation per platform
// (log_file_io_posix.cpp, log_file_io_win.cpp); only the handlers use it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ruvo::util::log_io {

// A file descriptor or a Windows HANDLE; never inherited by child processes.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// The error of the last failed call of this interface on this thread.
std::error_code last_error();

// Opens `path` for appending (created when missing): every write lands at the
// end of the file, also while other processes append to it or rename it.
// kNoHandle when it cannot (see last_error()).
Handle open_append(const std::filesystem::path& path);
// Empties `path` (created when missing) and opens it as open_append does.
Handle open_truncated(const std::filesystem::path& path);
// Opens (creating) a lock file for lock_exclusive.
Handle open_lock_file(const std::filesystem::path& path);
void close(Handle handle);

// Waits for, then holds an exclusive lock on the whole of `lock_file`; it
// excludes other handles of the same file in this process too. Throws
// spdlog::spdlog_ex when the lock fails.
void lock_exclusive(Handle lock_file);
void unlock(Handle lock_file);

// Writes all of `data` with one append; throws spdlog::spdlog_ex on failure.
void write_all(Handle file, const char* data, std::size_t size);
// The file's current size, nothing when it cannot be read.
std::optional<std::uint64_t> file_size(Handle file);
// Whether `path` names the file that `file` is open on (false when it is gone).
bool is_same_file(Handle file, const std::filesystem::path& path);

// Lets the console show the formatter's colour sequences on standard error.
void enable_console_colours();

// A UDP socket toward one resolved receiver. open_datagram throws
// std::system_error when the host cannot be resolved or no socket is made.
struct Datagram {
  Handle socket = kNoHandle;
  std::string address;  // the resolved sockaddr bytes
};
Datagram open_datagram(const std::string& host, int port);
void close_datagram(Datagram& datagram);
// Sends one datagram; throws spdlog::spdlog_ex on failure.
void send_datagram(const Datagram& datagram, const std::string& packet);

}  // namespace ruvo::util::log_io
