#pragma once
// The pool's login records. The side that opened the pool WebSocket sends a
// HandshakeRequest (the general handshake fields plus the member's user name
// and token); the pool answers with a HandshakeResponse (the same six fields
// plus its verdict). Each travels as the data of one `handshake` message.
//
// The token is a SecretText: no JSON, text or debug form shows it.
// Records are immutable values.

#include <string>

#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/secret_text.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::protocols {

struct HandshakeRequest {
  std::string network_id;
  std::string protocol_version;
  std::string software_version;
  qvrx_rs::uint16 server_port;
  qvrx_rs::uint8 node_type;
  CapabilityPairs capabilities;
  std::string username;
  SecretText token;
};
RUVO_STREAMABLE(HandshakeRequest, network_id, protocol_version, software_version, server_port, node_type,
                capabilities, username, token)

struct HandshakeResponse {
  std::string network_id;
  std::string protocol_version;
  std::string software_version;
  qvrx_rs::uint16 server_port;
  qvrx_rs::uint8 node_type;
  CapabilityPairs capabilities;
  bool result;  // true when the login was accepted
};
RUVO_STREAMABLE(HandshakeResponse, network_id, protocol_version, software_version, server_port, node_type,
                capabilities, result)

}  // namespace ruvo::protocols
