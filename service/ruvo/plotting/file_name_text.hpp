#pragma once
// Comparing parts of file names the way the platform's file system does
// (file_name_text_posix.cpp, file_name_text_win.cpp).

#include <string_view>

namespace ruvo::plotting {

// Whether `text` (part of a file name) matches `lowercase`, which is in lower
// case: byte for byte on POSIX, without regard to ASCII letter case on Windows.
bool file_name_text_matches(std::string_view text, std::string_view lowercase) noexcept;

}  // namespace ruvo::plotting
