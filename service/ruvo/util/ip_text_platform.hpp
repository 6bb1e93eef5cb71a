#pragma once
// The system's parser of address texts (ip_text_posix.cpp, ip_text_win.cpp).
// Internal to ip_address.cpp.

#include <cstdint>

namespace ruvo::util::detail {

// Parses `text` as a dotted IPv4 address into out[0..3] (network order);
// false, with `out` unspecified, when it is not one.
bool parse_ipv4_text(const char* text, std::uint8_t* out) noexcept;
// The same for an IPv6 address into out[0..15].
bool parse_ipv6_text(const char* text, std::uint8_t* out) noexcept;

}  // namespace ruvo::util::detail
