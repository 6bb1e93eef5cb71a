/*
 * Compares byte for byte, so text in upper case does not match.
 */
#include "ruvo/plotting/file_name_text.hpp"

namespace ruvo::plotting {

bool file_name_text_matches(std::string_view text, std::string_view lowercase) noexcept { return text == lowercase; }

}  // namespace ruvo::plotting
