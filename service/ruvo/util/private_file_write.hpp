#pragma once
// Writing a private file (owner-only) so that readers see either the old or
// the new content, never a part: a temporary file with a unique name in the
// same folder, created exclusively with mode 0600, flushed to stable storage,
// then renamed over the target. Where the rename is refused for lack of
// permission (Windows, while another process holds the target open), the
// content is copied over the target instead.

#include <filesystem>
#include <string_view>

namespace ruvo::util {

// Makes `folder` and its missing ancestors, each new folder with mode 0700;
// existing folders are left as they are. Failures:
// std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& folder);

// Replaces `path` with `contents` as described above; makes the folder with
// create_private_directories. Failures: std::filesystem::filesystem_error;
// the temporary file is removed and the target is unchanged (except after a
// failed fallback copy).
void write_private_file_atomically(const std::filesystem::path& path, std::string_view contents);

}  // namespace ruvo::util
