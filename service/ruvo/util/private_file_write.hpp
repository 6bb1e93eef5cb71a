#pragma once
// Writing a private file (owner-only) so that readers see either the old or
// the new content, never a part: a temporary file with a unique name in the
// same folder (`<name>.<pid>.<random>.tmp`), created exclusively with mode
// 0600, flushed to stable storage, then renamed over the target. The target
// is never written in place: when the rename is refused (Windows, while
// another process holds the target open), the save fails and the old file
// stays whole.

#include <filesystem>
#include <string_view>

namespace ruvo::util {

// Makes `folder` and its missing ancestors, each new folder with mode 0700;
// existing folders are left as they are. Failures:
// std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& folder);

// Replaces `path` with `contents` as described above; makes the folder with
// create_private_directories. First removes the temporaries of `path` that
// earlier writers left when they were killed mid-save (only those whose
// process is gone). Failures: std::filesystem::filesystem_error (for a
// refused rename its text says that the old file is kept); the temporary
// file is removed and the target is unchanged.
void write_private_file_atomically(const std::filesystem::path& path, std::string_view contents);

}  // namespace ruvo::util
