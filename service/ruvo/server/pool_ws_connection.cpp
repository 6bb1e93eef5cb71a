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

namespace {
bool checks_protocol_version(NodeType type) { return type == NodeType::FARMER || type == NodeType::HARVESTER; }
}  // namespace

std::shared_ptr<WSRuvoConnection2> WSRuvoConnection2::create(CreateArgs args) {
  Settings settings;
  settings.local_type = args.local_type;
  settings.ws = std::move(args.ws);
  settings.api = args.api;
  settings.server_port = args.server_port;
  settings.log = std::move(args.log);
  settings.is_outbound = args.is_outbound;
  if (args.close_callback) {
    // The owner hears of a WSRuvoConnection2; the core keeps the general form.
    settings.close_callback = [callback = std::move(args.close_callback)](
                                  PeerConnection& connection, std::int64_t ban_time,
                                  bool closed_connection) -> asio::awaitable<void> {
      return callback(static_cast<WSRuvoConnection2&>(connection), ban_time, closed_connection);
    };
  }
  settings.peer_id = std::move(args.peer_id);
  settings.inbound_rate_limit_percent = args.inbound_rate_limit_percent;
  settings.outbound_rate_limit_percent = args.outbound_rate_limit_percent;
  settings.local_capabilities_for_handshake = std::move(args.local_capabilities_for_handshake);
  settings.class_for_type = std::move(args.class_for_type);
  settings.session = std::move(args.session);
  settings.timings = args.timings;
  settings.clocks = std::move(args.clocks);
  return std::shared_ptr<WSRuvoConnection2>(new WSRuvoConnection2(std::move(settings)));
}

asio::awaitable<void> WSRuvoConnection2::perform_handshake(std::string network_id, std::int64_t server_port,
                                                           NodeType local_type, std::string username,
                                                           std::string token, AuthCallback on_auth) {
  util::task_timing::TimedCoroutineFrame timed;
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
  HandshakeRequest request{network_id,
                           protocols::protocol_version(local_type),
                           std::string(ruvo::software_version),
                           qvrx_rs::uint16(server_port),
                           qvrx_rs::uint8(protocols::node_type_value(local_type)),
                           local_capabilities_for_handshake(),
                           std::move(username),
                           protocols::SecretText(std::move(token))};
  co_await send_now(protocols::make_msg(ProtocolMessageTypes::handshake, request));

  auto message = co_await read_one_message();
  if (!message) throw util::ProtocolError(Err::INVALID_HANDSHAKE);
  // The data is read before its type is looked at.
  const auto response = decode_peer_record<HandshakeResponse>(message->data, protocols::message_type_text(*message));
  const auto type = protocols::message_type_from_value(message->type.value());
  if (!type || *type != ProtocolMessageTypes::handshake) throw util::ProtocolError(Err::INVALID_HANDSHAKE);
  if (response.network_id != network_id) throw util::ProtocolError(Err::INCOMPATIBLE_NETWORK_ID);
  if (!response.result) throw util::ProtocolError(Err::INCOMPATIBLE_PROTOCOL_VERSION);

  const std::string& ours = protocols::protocol_version(local_type);
  if (checks_protocol_version(local_type) && response.protocol_version != ours) {
    log()->warn(log_text::protocol_version_mismatch_local(protocols::node_type_value(local_type),
                                                          response.protocol_version, ours));
  }
  record_peer(PeerHandshake{response.software_version, response.protocol_version, response.server_port,
                            response.node_type.value(), response.capabilities});
}

asio::awaitable<void> WSRuvoConnection2::server_login(std::string network_id, std::int64_t server_port,
                                                      NodeType local_type, AuthCallback on_auth) {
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
  const auto request = decode_peer_record<HandshakeRequest>(message->data, "handshake");
  if (request.network_id != network_id) throw util::ProtocolError(Err::INCOMPATIBLE_NETWORK_ID);

  bool result = false;
  set_peer_node_id(request.username);
  if (on_auth) {
    const auto verdict = co_await on_auth(request.username, request.token.reveal(), peer_info().host());
    result = verdict.first;
    set_peer_int_id(verdict.second);
  }
  const NodeType peer_type = protocols::node_type_from_value_or_throw(request.node_type.value());
  const std::string& ours = protocols::protocol_version(peer_type);
  if (checks_protocol_version(peer_type) && request.protocol_version != ours) {
    log()->warn(log_text::protocol_version_mismatch_remote(protocols::node_type_value(peer_type),
                                                           request.protocol_version, ours));
  }
  HandshakeResponse response{network_id,
                             ours,
                             std::string(ruvo::software_version),
                             qvrx_rs::uint16(server_port),
                             qvrx_rs::uint8(protocols::node_type_value(local_type)),
                             local_capabilities_for_handshake(),
                             result};
  co_await send_now(protocols::make_msg(ProtocolMessageTypes::handshake, response));

  set_version(request.software_version);
  set_protocol_version(VersionValue::parse(request.protocol_version));
  if (!result) throw util::ProtocolError(Err::INCOMPATIBLE_PROTOCOL_VERSION);
  record_peer(PeerHandshake{request.software_version, request.protocol_version, request.server_port,
                            request.node_type.value(), request.capabilities});
}

}  // namespace ruvo::server
