#pragma once
// File primitives behind the configuration file writers, one implementation
// per platform (config_file_io_posix.cpp, config_file_io_win.cpp). Internal
// to config.cpp.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ruvo::util::detail {

// Writes `text` to `path` (created or truncated) and flushes it to the disk
// before returning, so a rename that follows never exposes a partial file.
// Failures: std::system_error.
void write_file_durably(const std::filesystem::path& path, std::string_view text);

// The whole content of `path`, its bytes as they are: configuration files
// are parsed as UTF-8 (the encoding of YAML, and the one the user interface
// writes) on every platform, never in a platform's default text encoding,
// which on Windows would not find a folder named outside ASCII. On Windows
// the file is opened so that a save may replace it meanwhile (the reader
// keeps reading the old content).
// Failures: std::filesystem::filesystem_error.
std::string read_whole_file(const std::filesystem::path& path);

// Puts `source` in the place of `target` (replacing it) in one step, so a
// reader sees the old file or the new one, never a mix. On Windows a target
// that another process holds open without allowing its replacement (a reader
// of the desktop) is tried again for a few seconds at most. On failure
// `error` is set; a refusal (no permission, or a target still in use) is
// std::errc::permission_denied.
void rename_over(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::error_code& error);

// Gives `to` the permission bits of `from` when that is a file (POSIX; on
// Windows a file's access follows its folder, and a read-only target refuses
// the rename that would replace it). Failures: std::system_error.
void copy_permission_bits(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a completed rename inside `folder` durable. Best effort: a folder
// that cannot be flushed loses nothing already written.
void sync_folder(const std::filesystem::path& folder) noexcept;

// The decimal process id.
std::string process_id_text();

}  // namespace ruvo::util::detail
