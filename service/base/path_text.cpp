#include "base/path_text.hpp"

namespace ruvo::util {

// The char8_t forms are the UTF-8 ones on every platform: converted on
// Windows, taken byte for byte on POSIX.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string join_utf8(std::string_view folder, std::string_view name) {
  return path_to_utf8(path_from_utf8(folder) / path_from_utf8(name));
}

}  // namespace ruvo::util
