#pragma once
// The kinds of node that speak the peer protocol. An integer enumeration: a
// member compares equal to its number. On the wire a node type is the uint8
// `node_type` of a handshake record; log lines print the member's name.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ruvo::protocols {

enum class NodeType : std::uint8_t {
  FULL_NODE = 1,
  HARVESTER = 2,
  FARMER = 3,
  TIMELORD = 4,
  INTRODUCER = 5,
  WALLET = 6,
  DATA_LAYER = 7,
};

// Every member, in declaration order.
inline constexpr std::array<NodeType, 7> kAllNodeTypes{
    NodeType::FULL_NODE, NodeType::HARVESTER, NodeType::FARMER,   NodeType::TIMELORD,
    NodeType::INTRODUCER, NodeType::WALLET,   NodeType::DATA_LAYER,
};

constexpr std::uint8_t node_type_value(NodeType type) { return static_cast<std::uint8_t>(type); }

// "HARVESTER"; "" for a value that is no member.
constexpr std::string_view node_type_name(NodeType type) {
  switch (type) {
    case NodeType::FULL_NODE: return "FULL_NODE";
    case NodeType::HARVESTER: return "HARVESTER";
    case NodeType::FARMER: return "FARMER";
    case NodeType::TIMELORD: return "TIMELORD";
    case NodeType::INTRODUCER: return "INTRODUCER";
    case NodeType::WALLET: return "WALLET";
    case NodeType::DATA_LAYER: return "DATA_LAYER";
  }
  return {};
}

// The member of a number; nullopt for any number but 1..7.
constexpr std::optional<NodeType> node_type_from_value(std::int64_t value) {
  if (value < 1 || value > 7) return std::nullopt;
  return static_cast<NodeType>(value);
}

// As above; ruvo::ValueError "<value> is not a valid NodeType" otherwise.
NodeType node_type_from_value_or_throw(std::int64_t value);

// Integer enumeration: a member equals its number.
template <std::integral I>
constexpr bool operator==(NodeType type, I number) {
  return static_cast<std::int64_t>(node_type_value(type)) == static_cast<std::int64_t>(number);
}

}  // namespace ruvo::protocols
