#pragma once
// Hexadecimal text to bytes, as the JSON form of records, configuration
// overrides and key tools write byte strings.

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace ruvo::util {

// Drops one leading "0x" or "0X" (only at the very start), then decodes two
// hex digits per byte, either case; ASCII white space between byte pairs is
// skipped. Any other character or a pair cut short fails with ruvo::ValueError;
// there is no partial result and no length check.
ruvo::Bytes hexstr_to_bytes(std::string_view input_str);

// "0x" followed by two lower-case hex digits per byte ("0x" for no bytes).
std::string bytes_to_prefixed_hex(ruvo::ByteView bytes);

}  // namespace ruvo::util
