#pragma once
// What two peers tell each other about themselves: the protocol version of
// each node type, the capability list each node type announces, and the two
// records every peer shares: `Handshake` (the general handshake payload) and
// `Error` (the payload of every `error` message).
//
// All values are constants; records are immutable values.

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::protocols {

// The peer-protocol version text of a node type: "0.0.38" for WALLET, else
// "0.0.36".
const std::string& protocol_version(NodeType type);

// The announced capability list of a node type: (1,"1"), (2,"1"), (3,"1"),
// plus (5,"1") for FULL_NODE. The non-full-node types share one list.
const CapabilityPairs& default_capabilities(NodeType type);

struct Handshake {
  std::string network_id;
  std::string protocol_version;
  std::string software_version;
  qvrx_rs::uint16 server_port;
  qvrx_rs::uint8 node_type;
  CapabilityPairs capabilities;
};
RUVO_STREAMABLE(Handshake, network_id, protocol_version, software_version, server_port, node_type, capabilities)

// An error report: a shared error code (Err) number, a description and
// optional extra data. Binary form: code (int16), message (text), data
// (optional bytes); e.g. code -4, empty message, no data is FF FC 00 00 00 00 00.
struct Error {
  qvrx_rs::int16 code;
  std::string message;
  std::optional<ruvo::Bytes> data;
};
RUVO_STREAMABLE(Error, code, message, data)

}  // namespace ruvo::protocols
