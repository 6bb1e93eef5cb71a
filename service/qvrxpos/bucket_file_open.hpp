#pragma once
// Opening a bucket file (bucket_files.cpp) as a descriptor: binary, not
// inherited by child processes, owner-only when created. One implementation
// per platform (bucket_file_open_posix.cpp, bucket_file_open_win.cpp).

#include <string>

namespace qvrxpos::detail {

enum class BucketOpen { create_empty, append };

// A write-only descriptor on `path`: emptied (created when missing) or for
// appending. -1 with errno set when it cannot be opened.
int open_bucket_file(const std::string& path, BucketOpen mode);

}  // namespace qvrxpos::detail
