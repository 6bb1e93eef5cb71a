#pragma once
// Whole numbers typed by the user: decimal, an optional sign, blanks around
// the digits allowed (" 42", "-7"); anything else, and a value outside the
// 64-bit range, is refused.

#include <cstdint>
#include <string_view>

namespace ruvo::cmds {

// ruvo::ValueError "invalid literal for int() with base 10: '<text>'".
std::int64_t parse_whole_number(std::string_view text);

}  // namespace ruvo::cmds
