#pragma once
// The envelope of every peer message: a one-byte message type, an optional
// request id and the payload bytes. One WebSocket binary frame carries
// exactly one Message in its binary form and nothing else.
//
// Binary form: type (1 byte), id presence byte (00 absent, 01 present), id
// (2 bytes big-endian, only when present), payload length (4 bytes
// big-endian), payload. So a message takes N + 6 bytes without id and N + 8
// with one.
//
// Messages are immutable values; any thread may hold and pass them.

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/protocols/node_type.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::protocols {

struct Message {
  qvrx_rs::uint8 type;                  // a ProtocolMessageTypes number
  std::optional<qvrx_rs::uint16> id;    // present on a request and on its reply
  ruvo::Bytes data;                     // the payload: a record's binary form
};
RUVO_STREAMABLE(Message, type, id, data)

// A one-way message (no id) of `msg_type` carrying `data` as it is.
Message make_msg(ProtocolMessageTypes msg_type, ruvo::Bytes data);

// A one-way message of `msg_type` carrying the binary form of `record`.
template <util::Streamable Record>
Message make_msg(ProtocolMessageTypes msg_type, const Record& record) {
  return make_msg(msg_type, util::to_bytes(record));
}

// The message type's name ("request_plots"), or "Unknown" when the number
// names no type. Never fails.
std::string message_type_text(const Message& message);

}  // namespace ruvo::protocols
