#pragma once
// Permission bits of files (the nine POSIX bits rwxrwxrwx).

#include <filesystem>
#include <string>
#include <utility>

namespace ruvo::util {

// (true when the file's permission bits carry none of `mask`'s bits, the
// file's permission bits, i.e. mode & 0o777). Follows symbolic links. A
// file that cannot be examined: std::filesystem::filesystem_error.
std::pair<bool, int> verify_file_permissions(const std::filesystem::path& path, int mask);

// "0" followed by the last three characters of the mode written as "0o..."
// in base 8: "0644" for 0o644 and for 0o100644; for a mode below 0o100 the
// three characters include the "o" of the prefix (0o44 gives "0o44").
std::string octal_mode_string(int mode);

}  // namespace ruvo::util
