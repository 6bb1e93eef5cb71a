#pragma once
// The bucket files' system calls (bucket_files.cpp): each call opens the file,
// does its work and closes it again. One implementation per platform
// (bucket_file_io_posix.cpp, bucket_file_io_win.cpp).

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvrxpos::detail {

// Creates `path` empty (or empties it): binary, not inherited by child
// processes, owner-only when created. Throws ruvo::RuntimeError naming the file.
void create_empty_bucket_file(const std::string& path);

// Appends `bytes` bytes at `data` to the end of `path` as one piece: appends
// from many threads at once never overlap and lose nothing. Throws
// ruvo::RuntimeError naming the file.
void append_to_bucket_file(const std::string& path, const std::uint8_t* data, std::size_t bytes);

}  // namespace qvrxpos::detail
