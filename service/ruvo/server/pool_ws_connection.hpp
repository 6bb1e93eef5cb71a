#pragma once
// WSRuvoConnection2: the connection to the pool server. The PeerConnection
// machine with the pool's identity (the peer's node id is the user name the
// accepting side learns in the login; it stays "" on our outbound link), the
// pool login handshake (HandshakeRequest / HandshakeResponse) and the pool
// client as owner.
//
// Made only by `create`, then `perform_handshake` once; see PeerConnection
// for lifetime and threads. The member's token is sent in the login request
// and kept nowhere else; no log line shows it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ruvo/server/connection_setup.hpp"
#include "ruvo/server/peer_connection.hpp"

namespace ruvo::server {

class WSRuvoConnection2 final : public PeerConnection {
 public:
  // The pool client's connection-closed callback.
  using ConnectionClosedCallback = PeerConnectionArgs<WSRuvoConnection2>::ConnectionClosedCallback;
  // The accepting side's judgement of a login: (accepted, the peer's integer id).
  using AuthCallback = std::function<boost::asio::awaitable<std::pair<bool, std::int64_t>>(
      const std::string& username, const std::string& token, const std::string& peer_host)>;

  struct CreateArgs : PeerConnectionArgs<WSRuvoConnection2> {
    CreateArgs() : PeerConnectionArgs(protocols::NodeType::HARVESTER) {}
    std::string peer_id;  // the target's host, for the failure text
  };

  // Makes the connection (see PeerConnection's constructor for the failures).
  static std::shared_ptr<WSRuvoConnection2> create(CreateArgs args);

  // The login. As the side that opened the WebSocket (is_outbound): sends the
  // HandshakeRequest with `username` and `token`, reads the HandshakeResponse
  // and records the pool's node type, versions, server port and capabilities.
  // As the accepting side: reads the request, asks `on_auth` (none: refused),
  // answers, and records the peer. Then starts the three tasks.
  //
  // The whole exchange must end within the handshake time limit (30 s).
  // Fails with util::ProtocolError: INVALID_HANDSHAKE (no answer in time, the
  // socket closed, or a message that is no handshake), INCOMPATIBLE_NETWORK_ID,
  // INCOMPATIBLE_PROTOCOL_VERSION (the login was refused); other errors of a
  // step (a malformed record, an unknown node type) pass unchanged. Closing
  // after a failure is the caller's.
  boost::asio::awaitable<void> perform_handshake(std::string network_id, std::int64_t server_port,
                                                 protocols::NodeType local_type, std::string username = {},
                                                 std::string token = {}, AuthCallback on_auth = {});

 protected:
  std::string_view type_name() const override { return "WSRuvoConnection2"; }

 private:
  explicit WSRuvoConnection2(Settings settings) : PeerConnection(std::move(settings)) {}

  boost::asio::awaitable<void> client_login(std::string network_id, std::int64_t server_port,
                                            protocols::NodeType local_type, std::string username, std::string token);
  boost::asio::awaitable<void> server_login(std::string network_id, std::int64_t server_port,
                                            protocols::NodeType local_type, AuthCallback on_auth);
};

}  // namespace ruvo::server
