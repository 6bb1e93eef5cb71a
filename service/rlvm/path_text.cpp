/*
 * Turns a bad step in a path into a ValueError, sizing the character from its lead byte alone.
 */
#include "rlvm/path_text.hpp"

#include <string>

#include "base/error_kinds.hpp"

namespace rlvm {

// `index` must be below `position.size()`. Lead 0xC3 takes two bytes, a stray 0x80–0xBF one;
// `substr` shortens a sequence cut off by the end.
void throw_illegal_path_character(std::string_view position, std::size_t index) {
  const auto lead = static_cast<unsigned char>(position[index]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::string c(position.substr(index, length));
  if (c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z') c[0] = static_cast<char>(c[0] - 'A' + 'a');
  throw ruvo::ValueError("`at` got illegal character `" + c + "`. Only `f` & `r` allowed");
}

}  // namespace rlvm
