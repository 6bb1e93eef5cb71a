#pragma once
// Capabilities: the optional protocol features a peer announces in its
// handshake, as a list of (uint16 code, text state) pairs; the state "1"
// means the feature is on. `known_active_capabilities` turns such a list into
// the features this system understands and that are on.
//
// Pure values and functions; any thread may use them.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qvrx_rs/sized_ints.hpp"

namespace ruvo::protocols {

// An integer enumeration: a member equals its code.
enum class Capability : std::uint16_t {
  BASE = 1,
  BLOCK_HEADERS = 2,
  RATE_LIMITS_V2 = 3,
  NONE_RESPONSE = 4,
  MEMPOOL_UPDATES = 5,
};

constexpr std::uint16_t capability_value(Capability c) { return static_cast<std::uint16_t>(c); }

// "RATE_LIMITS_V2"; "" for a value that is no member.
std::string_view capability_name(Capability c);

// The member of a code; nullopt for a code that is no capability.
std::optional<Capability> capability_from_value(std::int64_t code);

template <std::integral I>
constexpr bool operator==(Capability c, I number) {
  return static_cast<std::int64_t>(capability_value(c)) == static_cast<std::int64_t>(number);
}

// One announced capability as it travels: code and state text.
using CapabilityPair = std::tuple<qvrx_rs::uint16, std::string>;
using CapabilityPairs = std::vector<CapabilityPair>;

// The distinct known capabilities whose state is exactly "1", in the order of
// their first such announcement. Unknown codes and other states are skipped
// silently.
std::vector<Capability> known_active_capabilities(const CapabilityPairs& values);

// Whether `list` holds `c`.
bool has_capability(const std::vector<Capability>& list, Capability c);

}  // namespace ruvo::protocols
