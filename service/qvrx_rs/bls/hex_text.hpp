#pragma once
// Hexadecimal text of the key and signature types (their JSON form is "0x"
// followed by the lower-case digits).

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace qvrx_rs::bls {

// Lower-case digits, two per byte, no prefix.
std::string to_hex(ruvo::ByteView bytes);

// Digits of either case after an optional "0x"; ruvo::ValueError naming
// `what` for any other character or an odd count.
std::vector<std::uint8_t> from_hex(std::string_view text, std::string_view what);

}  // namespace qvrx_rs::bls
