#pragma once
// The envelope of every message on the local daemon link: one JSON object
// per text frame with "command", "ack" (false in a request, true in a
// reply), "data" (an object), "request_id" (64 lower-case hex digits drawn
// from the system's secure random source, copied into the reply),
// "destination" and "origin". Texts are written with dict_to_json_str (keys
// sorted at every depth, ", " and ": " separators, ASCII with \u escapes).
//
// Stateless free functions; any thread.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ruvo::daemon {

using Json = nlohmann::ordered_json;

struct WsRpcMessage {
  std::string command;
  bool ack = false;
  Json data = Json::object();
  std::string request_id;
  std::string destination;
  std::string origin;

  // The six members in declared order.
  Json to_json() const;
  // Reads the six members; a member that is missing or of another kind:
  // ruvo::TypeError naming it (the text of the message is never quoted).
  static WsRpcMessage from_json(const Json& message);
};

// A request with a fresh request id; a missing (or null) `data` becomes {}.
// Note the order: origin before destination, as callers pass them.
WsRpcMessage create_payload_dict(std::string command, std::optional<Json> data, std::string origin,
                                 std::string destination);
// The JSON text of create_payload_dict's envelope.
std::string create_payload(std::string command, std::optional<Json> data, std::string origin,
                           std::string destination);

// The text of the reply to `incoming_msg` carrying `response_data`: command
// and request id copied unchanged ("" when missing), ack true, origin and
// destination swapped. `incoming_msg` that is not an object: ruvo::TypeError.
std::string format_response(const Json& incoming_msg, Json response_data);

// The data of the answer to a liveness check: a new {"success": true}.
Json pong();

}  // namespace ruvo::daemon
