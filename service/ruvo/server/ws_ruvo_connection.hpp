#pragma once
// WSRuvoConnection: the general connection between two nodes. The
// PeerConnection machine with the peer's certificate as its identity (the
// node id is the SHA-256 digest of the certificate's DER form), the standard
// Handshake exchange and the peer server as owner.
//
// Made only by `create`, then `perform_handshake` once; see PeerConnection
// for lifetime and threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/server/connection_setup.hpp"
#include "ruvo/server/peer_connection.hpp"

namespace ruvo::server {

class WSRuvoConnection final : public PeerConnection {
 public:
  // The owner's close callback (see PeerConnection::CloseCallback).
  using ConnectionClosedCallback = PeerConnectionArgs<WSRuvoConnection>::ConnectionClosedCallback;

  struct CreateArgs : PeerConnectionArgs<WSRuvoConnection> {
    CreateArgs() : PeerConnectionArgs(protocols::NodeType::FULL_NODE) {}
    PeerConnection::ConnectionCallback received_message_callback;  // may be empty
    qvrx_rs::bytes32 peer_id;
  };

  // Makes the connection (see PeerConnection's constructor for the failures;
  // the missing-address text names the peer id in hexadecimal).
  static std::shared_ptr<WSRuvoConnection> create(CreateArgs args);

  // The peer's node id (the text form of PeerConnection::peer_node_id is its
  // 64 lower-case hex digits).
  const qvrx_rs::bytes32& peer_node_id() const noexcept { return peer_id_; }
  const std::string& peer_node_id_hex() const noexcept { return PeerConnection::peer_node_id(); }

  // The Handshake exchange. The dialling side sends ours (with the protocol
  // version of `local_type`) and then reads the peer's; the accepting side
  // reads first, checks, and answers with the protocol version of the
  // peer's node type. Records the peer's versions, server port, node type and
  // capabilities, then starts the three tasks.
  //
  // The whole exchange must end within the handshake time limit (30 s).
  // Fails with util::ProtocolError INVALID_HANDSHAKE (no message in time, the
  // socket closed, a message that is no handshake; on the accepting side
  // also any failure of the read) or INCOMPATIBLE_NETWORK_ID; a malformed
  // record, an unknown node type or a version text that does not parse pass
  // unchanged. No task runs after a failure; closing is the caller's.
  boost::asio::awaitable<void> perform_handshake(std::string network_id, std::int64_t server_port,
                                                 protocols::NodeType local_type);

 protected:
  std::string_view type_name() const override { return "WSRuvoConnection"; }

 private:
  WSRuvoConnection(Settings settings, const qvrx_rs::bytes32& peer_id)
      : PeerConnection(std::move(settings)), peer_id_(peer_id) {}

  boost::asio::awaitable<void> outbound_exchange(std::string network_id, std::int64_t server_port,
                                                 protocols::NodeType local_type);
  boost::asio::awaitable<void> inbound_exchange(std::string network_id, std::int64_t server_port,
                                                protocols::NodeType local_type);

  qvrx_rs::bytes32 peer_id_;
};

}  // namespace ruvo::server
