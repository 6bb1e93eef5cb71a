/*
 * Answers, per node type, with the version text and capability list it announces, as references to
 * constants built on first use and kept for the process.
 */
#include "ruvo/protocols/shared_protocol.hpp"

namespace ruvo::protocols {

const std::string& protocol_version(NodeType type) {
  static const std::string general = "0.0.36";
  static const std::string wallet = "0.0.38";
  return type == NodeType::WALLET ? wallet : general;
}

const CapabilityPairs& default_capabilities(NodeType type) {
  static const CapabilityPairs capabilities{
      {qvrx_rs::uint16(capability_value(Capability::BASE)), "1"},
      {qvrx_rs::uint16(capability_value(Capability::BLOCK_HEADERS)), "1"},
      {qvrx_rs::uint16(capability_value(Capability::RATE_LIMITS_V2)), "1"},
  };
  static const CapabilityPairs full_node = [] {
    // Extends a copy, so the shared list keeps three entries; the shared list must be declared
    // first because this initializer reads it.
    CapabilityPairs list = capabilities;
    list.emplace_back(qvrx_rs::uint16(capability_value(Capability::MEMPOOL_UPDATES)), "1");
    return list;
  }();
  return type == NodeType::FULL_NODE ? full_node : capabilities;
}

}  // namespace ruvo::protocols
