/*
 * Builds a peer connection and runs the one handshake that must succeed before its tasks start.
 * The dialling side sends, then reads; the accepting side reads and checks, then answers. Both
 * paths end in record_peer, which stores what the peer said about itself, and both run under one
 * time limit. A failure leaves as an exception and skips every later step.
 */
#include "ruvo/server/ws_ruvo_connection.hpp"

#include "ruvo/protocols/shared_protocol.hpp"
#include "ruvo/util/ruvo_version.hpp"
#include "ruvo/util/task_timing.hpp"

namespace ruvo::server {

namespace asio = boost::asio;
using protocols::Handshake;
using protocols::NodeType;
using protocols::ProtocolMessageTypes;
using util::Err;

namespace {

// The version is a parameter because the two sides choose it differently: the dialler by its own
// node type, the accepting side by the peer's.
Handshake our_handshake(const std::string& network_id, const std::string& protocol_version, std::int64_t server_port,
                        NodeType local_type, const protocols::CapabilityPairs& capabilities) {
  return Handshake{network_id,
                   protocol_version,
                   std::string(ruvo::software_version),
                   qvrx_rs::uint16(server_port),
                   qvrx_rs::uint8(protocols::node_type_value(local_type)),
                   capabilities};
}

}  // namespace

std::shared_ptr<WSRuvoConnection> WSRuvoConnection::create(CreateArgs args) {
  // The id and the callback are taken out first, because args is moved from in the core_settings
  // call. The callback belongs to the derived CreateArgs, not to its base, so it is put into the
  // settings by hand.
  const qvrx_rs::bytes32 peer_id = args.peer_id;
  auto received_message_callback = std::move(args.received_message_callback);
  Settings settings = core_settings(std::move(args), peer_id.hex());
  settings.received_message_callback = std::move(received_message_callback);
  // The constructor is private, so std::make_shared could not call it. A shared_ptr must own the
  // object before perform_handshake calls shared_from_this.
  std::shared_ptr<WSRuvoConnection> connection(new WSRuvoConnection(std::move(settings), peer_id));
  connection->set_peer_node_id(peer_id.hex());
  return connection;
}

asio::awaitable<void> WSRuvoConnection::perform_handshake(std::string network_id, std::int64_t server_port,
                                                          NodeType local_type) {
  util::task_timing::TimedCoroutineFrame timed;
  // Keeps the connection alive while this coroutine is suspended, even if the caller drops its
  // pointer.
  auto self = shared_from_this();
  if (is_outbound()) {
    co_await within_handshake_limit(outbound_exchange(std::move(network_id), server_port, local_type));
  } else {
    co_await within_handshake_limit(inbound_exchange(std::move(network_id), server_port, local_type));
  }
  // Reached only when the exchange returned without throwing.
  start_tasks();
}

asio::awaitable<void> WSRuvoConnection::outbound_exchange(std::string network_id, std::int64_t server_port,
                                                          NodeType local_type) {
  util::task_timing::TimedCoroutineFrame timed;
  const std::string& ours = protocols::protocol_version(local_type);
  co_await send_now(protocols::make_msg(
      ProtocolMessageTypes::handshake,
      our_handshake(network_id, ours, server_port, local_type, local_capabilities_for_handshake())));

  auto reading = read_one_message();
  // Here the record is decoded before the message type is looked at, so a bad record under a wrong
  // type fails as a bad record.
  const auto inbound = co_await read_handshake_answer<Handshake>(std::move(reading), network_id);
  warn_on_version_mismatch_local(log(), local_type, inbound.protocol_version);
  record_peer(PeerHandshake{inbound.software_version, inbound.protocol_version, inbound.server_port,
                            inbound.node_type.value(), inbound.capabilities});
}

asio::awaitable<void> WSRuvoConnection::inbound_exchange(std::string network_id, std::int64_t server_port,
                                                         NodeType local_type) {
  util::task_timing::TimedCoroutineFrame timed;
  auto reading = read_one_message();
  // The reverse of the dialling side: a wrong message type is refused before its data is decoded.
  const auto inbound = co_await read_handshake_request<Handshake>(std::move(reading), network_id);

  // Throws on an unknown node type, before anything has been sent.
  const NodeType peer_type = protocols::node_type_from_value_or_throw(inbound.node_type.value());
  // The peer is answered with the version that belongs to its kind of node.
  const std::string& theirs = protocols::protocol_version(peer_type);
  warn_on_version_mismatch_remote(log(), version_mismatch_log(), peer_type, inbound.protocol_version);
  co_await send_now(protocols::make_msg(
      ProtocolMessageTypes::handshake,
      our_handshake(network_id, theirs, server_port, local_type, local_capabilities_for_handshake())));
  // The peer's version text is parsed only here, so a text such as "x.y" fails after the peer has
  // had its answer.
  record_peer(PeerHandshake{inbound.software_version, inbound.protocol_version, inbound.server_port,
                            inbound.node_type.value(), inbound.capabilities});
}

}  // namespace ruvo::server
