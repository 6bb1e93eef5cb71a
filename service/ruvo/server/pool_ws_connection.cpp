/*
 * Builds a pool connection and runs its login before any background loop starts. The link's
 * direction picks one of two mirrored coroutines: one writes a request and then reads the answer,
 * the other reads first, asks the callback, then writes. Both exchange single messages directly
 * through send_now and read_one_message, and both leave what they learned about the peer in the
 * base class through record_peer. A refusal or failure leaves by exception, so start_tasks is
 * reached only after a successful login.
 */
#include "ruvo/server/pool_ws_connection.hpp"

#include "ruvo/protocols/pool_shared_protocol.hpp"
#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/util/ruvo_version.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
using protocols::HandshakeRequest;
using protocols::HandshakeResponse;
using protocols::NodeType;
using protocols::ProtocolMessageTypes;
using util::Err;

std::shared_ptr<WSRuvoConnection2> WSRuvoConnection2::create(CreateArgs args) {
  // Taken out before args is moved as a whole: the order in which function arguments are evaluated
  // is not fixed, so both moves in one call could read an already emptied string.
  std::string peer_id = std::move(args.peer_id);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<WSRuvoConnection2>(new WSRuvoConnection2(core_settings(std::move(args), std::move(peer_id))));
}

asio::awaitable<void> WSRuvoConnection2::perform_handshake(std::string network_id, std::int64_t server_port,
                                                           NodeType local_type, std::string username,
                                                           std::string token, AuthCallback on_auth) {
  util::task_timing::TimedCoroutineFrame timed;
  // Holds the connection alive until this coroutine ends, even if the caller drops its pointer
  // meanwhile.
  auto self = shared_from_this();
  if (is_outbound()) {
    co_await within_handshake_limit(
        client_login(std::move(network_id), server_port, local_type, std::move(username), std::move(token)));
  } else {
    co_await within_handshake_limit(server_login(std::move(network_id), server_port, local_type, std::move(on_auth)));
  }
  start_tasks();
}

asio::awaitable<void> WSRuvoConnection2::client_login(std::string network_id, std::int64_t server_port,
                                                      NodeType local_type, std::string username, std::string token) {
  util::task_timing::TimedCoroutineFrame timed;
  // network_id is copied, not moved, because the answer is checked against it below.
  HandshakeRequest request{network_id,
                           protocols::protocol_version(local_type),
                           std::string(ruvo::software_version),
                           qvrx_rs::uint16(server_port),
                           qvrx_rs::uint8(protocols::node_type_value(local_type)),
                           local_capabilities_for_handshake(),
                           std::move(username),
                           protocols::SecretText(std::move(token))};
  co_await send_now(protocols::make_msg(ProtocolMessageTypes::handshake, request));

  auto reading = read_one_message();
  const auto response = co_await read_handshake_answer<HandshakeResponse>(std::move(reading), network_id);
  // Checked before record_peer, so a refused login leaves no node type behind.
  if (!response.result) throw util::ProtocolError(Err::INCOMPATIBLE_PROTOCOL_VERSION);
  warn_on_version_mismatch_local(log(), local_type, response.protocol_version);
  record_peer(PeerHandshake{response.software_version, response.protocol_version, response.server_port,
                            response.node_type.value(), response.capabilities});
}

asio::awaitable<void> WSRuvoConnection2::server_login(std::string network_id, std::int64_t server_port,
                                                      NodeType local_type, AuthCallback on_auth) {
  util::task_timing::TimedCoroutineFrame timed;
  auto reading = read_one_message();
  const auto request = co_await read_handshake_request<HandshakeRequest>(std::move(reading), network_id);

  bool result = false;
  // The name and, below, the integer id are set before the verdict is acted on, so a refused peer
  // carries them too.
  set_peer_node_id(request.username);
  if (on_auth) {
    const auto verdict = co_await on_auth(request.username, request.token.reveal(), peer_info().host());
    result = verdict.first;
    set_peer_int_id(verdict.second);
  }
  // Throws on an unknown type before anything is sent, so such a peer gets no answer.
  const NodeType peer_type = protocols::node_type_from_value_or_throw(request.node_type.value());
  // Looked up by the peer's type, matching client_login, where the opening side uses its own type.
  const std::string& ours = protocols::protocol_version(peer_type);
  warn_on_version_mismatch_remote(log(), version_mismatch_log(), peer_type, request.protocol_version);
  HandshakeResponse response{network_id,
                             ours,
                             std::string(ruvo::software_version),
                             qvrx_rs::uint16(server_port),
                             qvrx_rs::uint8(protocols::node_type_value(local_type)),
                             local_capabilities_for_handshake(),
                             result};
  // Sent even when result is false; throwing first would leave the peer without its refusal.
  co_await send_now(protocols::make_msg(ProtocolMessageTypes::handshake, response));

  set_version(request.software_version);
  set_protocol_version(VersionValue::parse(request.protocol_version));
  if (!result) throw util::ProtocolError(Err::INCOMPATIBLE_PROTOCOL_VERSION);
  record_peer(PeerHandshake{request.software_version, request.protocol_version, request.server_port,
                            request.node_type.value(), request.capabilities});
}

}  // namespace ruvo::server
