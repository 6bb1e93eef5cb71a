/*
 * Matches when both texts have the same length and agree once the first is put in lower case.
 */
#include <algorithm>
#include <cctype>

#include "ruvo/plotting/file_name_text.hpp"

namespace ruvo::plotting {

bool file_name_text_matches(std::string_view text, std::string_view lowercase) noexcept {
  return text.size() == lowercase.size() &&
         std::equal(text.begin(), text.end(), lowercase.begin(), [](char a, char b) {
           // std::tolower is undefined for negative values, which a plain char above 127 can have.
           return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
         });
}

}  // namespace ruvo::plotting
