#pragma once
// What the two kinds of connection built on PeerConnection (the pool's
// WSRuvoConnection2 and the general WSRuvoConnection) share in their set-up:
// the creation arguments that go to the core unchanged, and the reading and
// checking steps of the handshake exchange, which differ only in the records
// each kind sends.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/logger.hpp"
#include "base/rate_limited_log.hpp"
#include "ruvo/protocols/capabilities.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/server/api_protocol.hpp"
#include "ruvo/server/peer_connection.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::server {

// A connection's creation arguments: the core's shared settings and the
// owner's close callback, which hears of `Connection`, the derived connection.
// Each connection's own arguments add the peer id (and what else is theirs)
// and choose the default of `local_type`.
template <class Connection>
struct PeerConnectionArgs : PeerConnection::SharedSettings {
  // The owner's close callback (see PeerConnection::CloseCallback).
  using ConnectionClosedCallback = std::function<boost::asio::awaitable<void>(
      Connection& connection, std::int64_t ban_time, bool closed_connection)>;

  ConnectionClosedCallback close_callback;  // may be empty

 protected:
  explicit PeerConnectionArgs(protocols::NodeType default_local_type) { local_type = default_local_type; }
};

// The core's settings: the shared settings and the close callback moved out
// of `args` (the derived arguments' own fields stay) and `peer_id`, the name
// the core's failure texts give the peer.
template <class Connection>
PeerConnection::Settings core_settings(PeerConnectionArgs<Connection>&& args, std::string peer_id) {
  PeerConnection::Settings settings;
  if (args.close_callback) {
    // The owner hears of its own kind of connection; the core keeps the
    // general form.
    settings.close_callback = [callback = std::move(args.close_callback)](
                                  PeerConnection& connection, std::int64_t ban_time,
                                  bool closed_connection) -> boost::asio::awaitable<void> {
      return callback(static_cast<Connection&>(connection), ban_time, closed_connection);
    };
  }
  static_cast<PeerConnection::SharedSettings&>(settings) =
      std::move(static_cast<PeerConnection::SharedSettings&>(args));
  settings.peer_id = std::move(peer_id);
  return settings;
}

// ---- Handshake steps ---------------------------------------------------------------

// The pending read of one message (PeerConnection::read_one_message).
using MessageRead = boost::asio::awaitable<std::optional<protocols::Message>>;

// The dialling side's read of the peer's answer `Record` (a record with a
// `network_id`). Its data is decoded before its type is looked at.
// util::ProtocolError INVALID_HANDSHAKE when nothing came or the message is
// no handshake, INCOMPATIBLE_NETWORK_ID for another network; a malformed
// record fails as decode_peer_record does.
template <class Record>
boost::asio::awaitable<Record> read_handshake_answer(MessageRead reading, const std::string& network_id) {
  auto message = co_await std::move(reading);
  if (!message) throw util::ProtocolError(util::Err::INVALID_HANDSHAKE);
  auto record = decode_peer_record<Record>(message->data, protocols::message_type_text(*message));
  const auto type = protocols::message_type_from_value(message->type.value());
  if (!type || *type != protocols::ProtocolMessageTypes::handshake)
    throw util::ProtocolError(util::Err::INVALID_HANDSHAKE);
  if (record.network_id != network_id) throw util::ProtocolError(util::Err::INCOMPATIBLE_NETWORK_ID);
  co_return record;
}

// The accepting side's read of the dialler's `Record`: any failure of the
// read (cancellation aside), nothing read or a message that is no handshake
// is util::ProtocolError INVALID_HANDSHAKE; then the record is decoded and
// another network is INCOMPATIBLE_NETWORK_ID.
template <class Record>
boost::asio::awaitable<Record> read_handshake_request(MessageRead reading, const std::string& network_id) {
  std::optional<protocols::Message> message;
  std::exception_ptr read_failure;
  try {
    message = co_await std::move(reading);
  } catch (...) {
    read_failure = std::current_exception();
  }
  if (read_failure && util::is_cancellation(read_failure)) std::rethrow_exception(read_failure);
  if (read_failure || !message) throw util::ProtocolError(util::Err::INVALID_HANDSHAKE);
  const auto type = protocols::message_type_from_value(message->type.value());
  if (!type || *type != protocols::ProtocolMessageTypes::handshake)
    throw util::ProtocolError(util::Err::INVALID_HANDSHAKE);
  auto record = decode_peer_record<Record>(message->data, "handshake");
  if (record.network_id != network_id) throw util::ProtocolError(util::Err::INCOMPATIBLE_NETWORK_ID);
  co_return record;
}

// Warns when the peer's protocol version `incoming` differs from ours for our
// node type `local_type` (only farmers and harvesters compare versions).
void warn_on_version_mismatch_local(const Logger& log, protocols::NodeType local_type, const std::string& incoming);
// The same on the accepting side, against the version that belongs to the
// peer's node type `peer_type`; through `paced` when there is one (a flood of
// old peers would repeat the line).
void warn_on_version_mismatch_remote(const Logger& log, RateLimitedLog* paced, protocols::NodeType peer_type,
                                     const std::string& incoming);

}  // namespace ruvo::server
