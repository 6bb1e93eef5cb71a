#pragma once
// The plotter's folder and file names are UTF-8 text (the platform file
// calls convert them so on Windows). Paths are made from and written back to
// that text only through these, since the plain narrow std::filesystem forms
// use the ANSI code page on Windows and break non-ASCII names.

#include <filesystem>
#include <string>
#include <string_view>

namespace qvrxpos {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace qvrxpos
