#pragma once
// The platform's part of certificate creation: folders with a mode, and
// certificate and key files written in one step.

#include <filesystem>

#include "base/bytes.hpp"

namespace ruvo::ssl::detail {

// Writes `data` to a new, uniquely named file beside `path` with permission
// bits `mode` (POSIX; Windows files take their folder's access rules),
// flushes it to disk and renames it over `path`. On failure the temporary is
// removed and std::filesystem::filesystem_error propagates; `path` keeps its
// old content.
void write_file_replacing(const std::filesystem::path& path, ruvo::ByteView data, int mode);

// Makes the folder `dir` (its parent must exist) with permission bits `mode`
// less the umask (POSIX; Windows folders take their parent's access rules).
// A folder already there is fine; other failures:
// std::filesystem::filesystem_error.
void make_folder(const std::filesystem::path& dir, int mode);

}  // namespace ruvo::ssl::detail
