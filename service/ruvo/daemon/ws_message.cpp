/*
 * Builds, reads and answers the JSON envelopes that carry commands between a daemon and its peers.
 * A request gets a new id and is turned into text; a reply repeats that id and swaps the two ends,
 * so the asker can match it. Reading an envelope is strict about its six members, while answering
 * one fills gaps with an empty text.
 */
#include "ruvo/daemon/ws_message.hpp"

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/keyring_yaml.hpp"

namespace ruvo::daemon {

namespace {

// 32 bytes give a text of 64 hex digits.
std::string fresh_request_id() {
  const auto id = qvrx_rs::bytes32::secret();
  return ruvo::util::keyring_yaml::to_hex(ruvo::ByteView(id.data(), id.size()));
}

// A present member is copied whatever its type, so a reply echoes even an id that is not a text.
Json member_or_empty_text(const Json& message, const char* name) {
  const auto it = message.find(name);
  return it == message.end() ? Json("") : *it;
}

std::string text_member(const Json& message, const char* name) {
  const auto it = message.find(name);
  if (it == message.end() || !it->is_string()) throw ruvo::TypeError(std::string("envelope member '") + name + "' is not a text");
  return it->get<std::string>();
}

}  // namespace

Json WsRpcMessage::to_json() const {
  Json out = Json::object();
  out["command"] = command;
  out["ack"] = ack;
  out["data"] = data;
  out["request_id"] = request_id;
  out["destination"] = destination;
  out["origin"] = origin;
  return out;
}

// Throws at the first member that is absent or of the wrong type, so no half-filled message is
// returned. Unknown members are ignored.
WsRpcMessage WsRpcMessage::from_json(const Json& message) {
  if (!message.is_object()) throw ruvo::TypeError("envelope is not a JSON object");
  WsRpcMessage out;
  out.command = text_member(message, "command");
  const auto ack = message.find("ack");
  if (ack == message.end() || !ack->is_boolean()) throw ruvo::TypeError("envelope member 'ack' is not a boolean");
  out.ack = ack->get<bool>();
  const auto data = message.find("data");
  if (data == message.end() || !data->is_object()) throw ruvo::TypeError("envelope member 'data' is not an object");
  out.data = *data;
  out.request_id = text_member(message, "request_id");
  out.destination = text_member(message, "destination");
  out.origin = text_member(message, "origin");
  return out;
}

WsRpcMessage create_payload_dict(std::string command, std::optional<Json> data, std::string origin,
                                 std::string destination) {
  WsRpcMessage out;
  out.command = std::move(command);
  out.ack = false;
  // Absent and null data both become {}, because from_json refuses an envelope whose data is not
  // an object.
  out.data = data && !data->is_null() ? std::move(*data) : Json::object();
  out.request_id = fresh_request_id();
  out.destination = std::move(destination);
  out.origin = std::move(origin);
  return out;
}

std::string create_payload(std::string command, std::optional<Json> data, std::string origin,
                           std::string destination) {
  return ruvo::util::dict_to_json_str(
      create_payload_dict(std::move(command), std::move(data), std::move(origin), std::move(destination)).to_json());
}

std::string format_response(const Json& incoming_msg, Json response_data) {
  // Reading a member of a non-object through nlohmann's const operator[] is
  // undefined; refuse it instead.
  if (!incoming_msg.is_object()) throw ruvo::TypeError("the message to answer is not a JSON object");
  Json out = Json::object();
  out["command"] = member_or_empty_text(incoming_msg, "command");
  out["ack"] = true;
  out["data"] = std::move(response_data);
  out["request_id"] = member_or_empty_text(incoming_msg, "request_id");
  // A request from "a" to "b" is answered from "b" to "a".
  out["destination"] = member_or_empty_text(incoming_msg, "origin");
  out["origin"] = member_or_empty_text(incoming_msg, "destination");
  return ruvo::util::dict_to_json_str(out);
}

Json pong() { return Json{{"success", true}}; }

}  // namespace ruvo::daemon
