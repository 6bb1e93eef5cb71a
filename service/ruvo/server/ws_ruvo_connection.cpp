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

bool checks_protocol_version(NodeType type) { return type == NodeType::FARMER || type == NodeType::HARVESTER; }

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
  Settings settings;
  settings.local_type = args.local_type;
  settings.ws = std::move(args.ws);
  settings.api = args.api;
  settings.server_port = args.server_port;
  settings.log = std::move(args.log);
  settings.is_outbound = args.is_outbound;
  if (args.close_callback) {
    // The owner hears of a WSRuvoConnection; the core keeps the general form.
    settings.close_callback = [callback = std::move(args.close_callback)](
                                  PeerConnection& connection, std::int64_t ban_time,
                                  bool closed_connection) -> asio::awaitable<void> {
      return callback(static_cast<WSRuvoConnection&>(connection), ban_time, closed_connection);
    };
  }
  settings.received_message_callback = std::move(args.received_message_callback);
  settings.peer_id = args.peer_id.hex();
  settings.inbound_rate_limit_percent = args.inbound_rate_limit_percent;
  settings.outbound_rate_limit_percent = args.outbound_rate_limit_percent;
  settings.local_capabilities_for_handshake = std::move(args.local_capabilities_for_handshake);
  settings.class_for_type = std::move(args.class_for_type);
  settings.session = std::move(args.session);
  settings.timings = args.timings;
  settings.clocks = std::move(args.clocks);
  std::shared_ptr<WSRuvoConnection> connection(new WSRuvoConnection(std::move(settings), args.peer_id));
  connection->set_peer_node_id(args.peer_id.hex());
  return connection;
}

asio::awaitable<void> WSRuvoConnection::perform_handshake(std::string network_id, std::int64_t server_port,
                                                          NodeType local_type) {
  util::task_timing::TimedCoroutineFrame timed;
  auto self = shared_from_this();
  if (is_outbound()) {
    co_await within_handshake_limit(outbound_exchange(std::move(network_id), server_port, local_type));
  } else {
    co_await within_handshake_limit(inbound_exchange(std::move(network_id), server_port, local_type));
  }
  start_tasks();
}

asio::awaitable<void> WSRuvoConnection::outbound_exchange(std::string network_id, std::int64_t server_port,
                                                          NodeType local_type) {
  util::task_timing::TimedCoroutineFrame timed;
  const std::string& ours = protocols::protocol_version(local_type);
  co_await send_now(protocols::make_msg(
      ProtocolMessageTypes::handshake,
      our_handshake(network_id, ours, server_port, local_type, local_capabilities_for_handshake())));

  auto message = co_await read_one_message();
  if (!message) throw util::ProtocolError(Err::INVALID_HANDSHAKE);
  // On this side the data is read before its type is looked at.
  const auto inbound = decode_peer_record<Handshake>(message->data, protocols::message_type_text(*message));
  const auto type = protocols::message_type_from_value(message->type.value());
  if (!type || *type != ProtocolMessageTypes::handshake) throw util::ProtocolError(Err::INVALID_HANDSHAKE);
  if (inbound.network_id != network_id) throw util::ProtocolError(Err::INCOMPATIBLE_NETWORK_ID);
  if (checks_protocol_version(local_type) && inbound.protocol_version != ours) {
    log()->warn(log_text::protocol_version_mismatch_local(protocols::node_type_value(local_type),
                                                          inbound.protocol_version, ours));
  }
  record_peer(PeerHandshake{inbound.software_version, inbound.protocol_version, inbound.server_port,
                            inbound.node_type.value(), inbound.capabilities});
}

asio::awaitable<void> WSRuvoConnection::inbound_exchange(std::string network_id, std::int64_t server_port,
                                                         NodeType local_type) {
  util::task_timing::TimedCoroutineFrame timed;
  std::optional<protocols::Message> message;
  std::exception_ptr read_failure;
  try {
    message = co_await read_one_message();
  } catch (...) {
    read_failure = std::current_exception();
  }
  if (read_failure && util::is_cancellation(read_failure)) std::rethrow_exception(read_failure);
  if (read_failure || !message) throw util::ProtocolError(Err::INVALID_HANDSHAKE);
  const auto type = protocols::message_type_from_value(message->type.value());
  if (!type || *type != ProtocolMessageTypes::handshake) throw util::ProtocolError(Err::INVALID_HANDSHAKE);
  const auto inbound = decode_peer_record<Handshake>(message->data, "handshake");
  if (inbound.network_id != network_id) throw util::ProtocolError(Err::INCOMPATIBLE_NETWORK_ID);

  const NodeType peer_type = protocols::node_type_from_value_or_throw(inbound.node_type.value());
  // The peer is answered with the version that belongs to its kind of node.
  const std::string& theirs = protocols::protocol_version(peer_type);
  if (checks_protocol_version(peer_type) && inbound.protocol_version != theirs) {
    log()->warn(log_text::protocol_version_mismatch_remote(protocols::node_type_value(peer_type),
                                                           inbound.protocol_version, theirs));
  }
  co_await send_now(protocols::make_msg(
      ProtocolMessageTypes::handshake,
      our_handshake(network_id, theirs, server_port, local_type, local_capabilities_for_handshake())));
  record_peer(PeerHandshake{inbound.software_version, inbound.protocol_version, inbound.server_port,
                            inbound.node_type.value(), inbound.capabilities});
}

}  // namespace ruvo::server
