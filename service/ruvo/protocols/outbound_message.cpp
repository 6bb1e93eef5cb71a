/*
 * Builds one-way messages, taking over the payload by move, and names a message's type, so 67
 * gives "request_plots" and 200 gives "Unknown".
 */
#include "ruvo/protocols/outbound_message.hpp"

namespace ruvo::protocols {

Message make_msg(ProtocolMessageTypes msg_type, ruvo::Bytes data) {
  return Message{qvrx_rs::uint8(message_type_value(msg_type)), std::nullopt, std::move(data)};
}

std::string message_type_text(const Message& message) {
  const auto type = message_type_from_value(message.type.value());
  return type ? std::string(message_type_name(*type)) : std::string("Unknown");
}

}  // namespace ruvo::protocols
