/*
 * Turns address text into network-order bytes with the system's inet_pton, where only a result of
 * 1 means success.
 */
#include <arpa/inet.h>

#include "ruvo/util/ip_text_platform.hpp"

namespace ruvo::util::detail {

bool parse_ipv4_text(const char* text, std::uint8_t* out) noexcept { return ::inet_pton(AF_INET, text, out) == 1; }

bool parse_ipv6_text(const char* text, std::uint8_t* out) noexcept { return ::inet_pton(AF_INET6, text, out) == 1; }

}  // namespace ruvo::util::detail
