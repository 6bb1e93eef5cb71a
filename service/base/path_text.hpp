#pragma once
// Paths as UTF-8 text and back: the one way a path becomes text that may be
// turned into a path again (config.yaml entries, environment values, the
// prover's file name, cache keys) and a text becomes a path.
//
// The plain narrow forms are not symmetric on Windows (mingw): a path made
// from a std::string takes each byte as one character, while path::string()
// writes UTF-8, so a round trip doubles every non-ASCII letter. On POSIX
// both forms here keep the bytes as they are, whatever their encoding.
// Thread-safe.

#include <filesystem>
#include <string>
#include <string_view>

namespace ruvo::util {

// The path that UTF-8 `text` names. On Windows, text that is not UTF-8:
// std::filesystem::filesystem_error (std::system_error).
std::filesystem::path path_from_utf8(std::string_view text);

// The path's text in UTF-8 (on POSIX its bytes unchanged). On Windows, a
// name that is no valid UTF-16 (a lone surrogate):
// std::filesystem::filesystem_error.
std::string path_to_utf8(const std::filesystem::path& path);

// The UTF-8 text of `name` in `folder` (both UTF-8), joined as the platform
// joins paths. Errors as above.
std::string join_utf8(std::string_view folder, std::string_view name);

}  // namespace ruvo::util
