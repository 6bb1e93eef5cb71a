#pragma once
// File primitives behind the configuration file writers, one implementation
// per platform (config_file_io_posix.cpp, config_file_io_win.cpp). Internal
// to config.cpp.

#include <filesystem>
#include <string_view>

namespace ruvo::util::detail {

// Writes `text` to `path` (created or truncated) and flushes it to the disk
// before returning, so a rename that follows never exposes a partial file.
// Failures: std::system_error.
void write_file_durably(const std::filesystem::path& path, std::string_view text);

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
