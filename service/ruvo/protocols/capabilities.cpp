/*
 * Translates capability codes and filters a peer's announced pairs down to the known ones that are
 * on.
 */
#include "ruvo/protocols/capabilities.hpp"

#include <algorithm>

namespace ruvo::protocols {

std::string_view capability_name(Capability c) {
  switch (c) {
    case Capability::BASE: return "BASE";
    case Capability::BLOCK_HEADERS: return "BLOCK_HEADERS";
    case Capability::RATE_LIMITS_V2: return "RATE_LIMITS_V2";
    case Capability::NONE_RESPONSE: return "NONE_RESPONSE";
    case Capability::MEMPOOL_UPDATES: return "MEMPOOL_UPDATES";
  }
  return {};
}

std::optional<Capability> capability_from_value(std::int64_t code) {
  // These bounds guard the cast and must grow with the enumeration, as must the switch above.
  if (code < 1 || code > 5) return std::nullopt;
  return static_cast<Capability>(code);
}

std::vector<Capability> known_active_capabilities(const CapabilityPairs& values) {
  std::vector<Capability> out;
  for (const auto& [code, state] : values) {
    if (state != "1") continue;
    const auto capability = capability_from_value(code.value());
    if (!capability) continue;
    // Pairs (3,"1"), (9,"1"), (2,"0"), (3,"1") give RATE_LIMITS_V2 once; the linear search is
    // enough for at most five members.
    if (!has_capability(out, *capability)) out.push_back(*capability);
  }
  return out;
}

bool has_capability(const std::vector<Capability>& list, Capability c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace ruvo::protocols
