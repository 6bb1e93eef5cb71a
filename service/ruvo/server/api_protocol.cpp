/*
 * Fills and searches the registry that links message types to handlers, and words the errors for
 * peer data of the wrong length. Registration writes two maps, message type to entry and handler
 * key to handler name. A search by type needs the first alone, while a search by handler goes from
 * key to name to type to entry.
 */
#include "ruvo/server/api_protocol.hpp"

namespace ruvo::server {

using protocols::ProtocolMessageTypes;

namespace detail {

std::string data_ends_early_text(std::string_view context, std::string_view record, std::size_t size,
                                 std::size_t position) {
  return std::string(context) + ": the data (" + std::to_string(size) + " bytes) ends inside the " +
         std::string(record) + " record (a field from byte " + std::to_string(position) + " on is cut off)";
}

std::string bytes_left_over_text(std::string_view context, std::string_view record, std::size_t size,
                                 std::size_t left_over) {
  return std::string(context) + ": " + std::to_string(left_over) + " of its " + std::to_string(size) +
         " bytes are left over after the " + std::string(record) + " record";
}

}  // namespace detail

// The callable is left out because two std::function objects cannot be compared; method_key stands
// for it, as each member function has its own key address.
bool ApiRequest::operator==(const ApiRequest& other) const {
  return request_type == other.request_type && message_class == other.message_class &&
         method_name == other.method_name && method_key == other.method_key &&
         peer_required == other.peer_required && bytes_required == other.bytes_required &&
         execute_task == other.execute_task && reply_types == other.reply_types;
}

void ApiMetadata::register_handler(const ApiHandlerRegistration& handler) {
  const ProtocolMessageTypes type = handler.options.request_type
                                        ? *handler.options.request_type
                                        : protocols::message_type_from_name_or_throw(handler.name);
  // Tested before either map is touched, so a refused handler leaves both as they were.
  if (message_type_to_request_.count(type) != 0)
    throw ruvo::RuntimeError("request type already registered: " + protocols::to_string(type));
  ApiRequest entry = handler.make(type, handler.options);
  // Has to come before the entry is moved into the other map, which empties its strings.
  method_names_.emplace(entry.method_key, entry.method_name);
  message_type_to_request_.emplace(type, std::move(entry));
}

const ApiRequest* ApiMetadata::find(ProtocolMessageTypes type) const {
  auto it = message_type_to_request_.find(type);
  return it == message_type_to_request_.end() ? nullptr : &it->second;
}

const ApiRequest& ApiMetadata::entry_of_method(const void* method_key) const {
  auto named = method_names_.find(method_key);
  if (named == method_names_.end()) throw ruvo::AttributeError("the method has no registry entry ('_ruvo_api')");
  // The type is derived from the name again, so a handler registered through request_type under
  // another type is not found by that type.
  const ProtocolMessageTypes type = protocols::message_type_from_name_or_throw(named->second);
  const ApiRequest* entry = find(type);
  if (entry == nullptr) throw ruvo::KeyError(protocols::to_string(type));
  return *entry;
}

}  // namespace ruvo::server
