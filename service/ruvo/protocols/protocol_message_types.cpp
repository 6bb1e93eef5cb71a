/*
 * Converts between message types and their numbers or names by walking detail::kMessageTypeTable.
 * The plain lookups return nullopt on a miss, and the throwing ones call them and turn that into
 * an error.
 */
#include "ruvo/protocols/protocol_message_types.hpp"

#include "base/error_kinds.hpp"

namespace ruvo::protocols {

// A value that is no member has an empty name, so only the prefix is left.
std::string to_string(ProtocolMessageTypes type) {
  std::string out = "ProtocolMessageTypes.";
  out += message_type_name(type);
  return out;
}

std::optional<ProtocolMessageTypes> message_type_from_value(std::int64_t value) noexcept {
  // Compares as 64-bit numbers, so 257 is not cut down to a byte and taken for handshake (1).
  for (const auto& entry : detail::kMessageTypeTable)
    if (static_cast<std::int64_t>(entry.type) == value) return entry.type;
  return std::nullopt;
}

std::optional<ProtocolMessageTypes> message_type_from_name(std::string_view name) noexcept {
  // The match is exact and case counts: "Handshake" finds nothing.
  for (const auto& entry : detail::kMessageTypeTable)
    if (entry.name == name) return entry.type;
  return std::nullopt;
}

ProtocolMessageTypes message_type_from_value_or_throw(std::int64_t value) {
  if (auto type = message_type_from_value(value)) return *type;
  throw ruvo::ValueError(std::to_string(value) + " is not a valid ProtocolMessageTypes");
}

ProtocolMessageTypes message_type_from_name_or_throw(std::string_view name) {
  if (auto type = message_type_from_name(name)) return *type;
  throw ruvo::KeyError("'" + std::string(name) + "'");
}

}  // namespace ruvo::protocols
