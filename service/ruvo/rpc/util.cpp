/*
 * Adapts endpoints that take and return JSON to HTTP handlers, and holds the helpers that read
 * requests and shape replies. A request body is parsed and passed to the endpoint; its result goes
 * through with_success, or its exception through error_reply, and either one is then turned into
 * the HTTP response. The translation helpers serve the typed endpoints built by marshal, which
 * look up their layer before the endpoint runs. The only shared state is a logger and a constant
 * table, both created on first use.
 */
#include "ruvo/rpc/util.hpp"

#include <map>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/wallet/blind_signer_tl.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/log_exceptions.hpp"

namespace ruvo::rpc {

namespace {

const Logger& util_log() {
  static const Logger log = get_logger("ruvo.rpc.util");
  return log;
}

// Name -> layer; built once, then only read.
const std::map<std::string, const wallet::util::TranslationLayer*>& all_translation_layers() {
  static const std::map<std::string, const wallet::util::TranslationLayer*> layers = {
      {kBlindSignerTranslation, &wallet::blind_signer_tl::BLIND_SIGNER_TRANSLATION()}};
  return layers;
}

}  // namespace

// A name that is not a string is never looked up; its JSON text becomes the error's text, so the
// number 5 gives KeyError "5".
const wallet::util::TranslationLayer& translation_layer_named(const Json& name) {
  const std::string text = name.is_string() ? name.get<std::string>() : name.dump();
  const auto& layers = all_translation_layers();
  const auto it = name.is_string() ? layers.find(text) : layers.end();
  if (it == layers.end()) throw ruvo::KeyError(text);
  return *it->second;
}

// Any truthy value counts: 1 and the string "false" ask for the form, while 0, "" and null do not.
bool wants_rlvm_form(const Json& request) {
  if (!request.is_object()) return false;
  const auto it = request.find("VORO-0029");
  return it != request.end() && json_truthy(*it);
}

// Null is returned only when the key is absent; {"translation": null} ends in KeyError "null"
// instead.
const wallet::util::TranslationLayer* requested_translation_layer(const Json& request) {
  // The key's presence decides, whatever its value (null included).
  const auto it = request.is_object() ? request.find("translation") : request.end();
  if (it == request.end()) return nullptr;
  return &translation_layer_named(*it);
}

// Default for APIs that have nothing to announce: no messages, whatever changed.
boost::asio::awaitable<std::vector<daemon::WsRpcMessage>> RpcApi::_state_changed(const std::string&,
                                                                                 const std::optional<Json>&) {
  co_return std::vector<daemon::WsRpcMessage>{};
}

// Strings count by length alone, so "0" is true.
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;  // big integers (never zero as such) and the rest
  }
}

std::string failure_trace(const std::exception& error) {
  return "Traceback: " + util::short_kind_name(error) + ": " + error.what() + "\n";
}

Json error_reply(const std::exception& error) {
  const std::string text = error.what();
  Json reply{{"success", false}, {"error", text}};
  if (!text.empty()) reply["traceback"] = failure_trace(error);
  return reply;
}

// An existing "success" is kept, even when false. A result that is neither null nor an object,
// such as an array, passes unchanged.
Json with_success(Json result) {
  if (result.is_null()) result = Json::object();
  if (result.is_object() && !result.contains("success")) result["success"] = true;
  return result;
}

// The reference points into `request`, which must outlive it.
const Json& request_key(const Json& request, const std::string& key) {
  if (!request.is_object()) throw ruvo::KeyError(key);
  const auto it = request.find(key);
  if (it == request.end()) throw ruvo::KeyError(key);
  return *it;
}

server::HttpHandler wrap_http_handler(Endpoint f) {
  return [f = std::move(f)](const server::HttpRequest& request) -> boost::asio::awaitable<server::HttpResponse> {
    Json body;
    try {
      body = util::parse_json(request.body);
    } catch (const std::exception& error) {
      // The parser's text quotes the body, which may carry secrets.
      util_log()->debug("Refused a request to {}: its body of {} bytes is not JSON ({})", request.path,
                        request.body.size(), util::short_kind_name(error));
      co_return server::HttpResponse{400, "text/plain; charset=utf-8", "invalid JSON body"};
    }
    Json result;
    std::exception_ptr failure;
    try {
      result = with_success(co_await f(body));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancellation has to unwind the coroutine; turned into a reply, it would be lost to whoever
      // cancelled.
      if (util::is_cancellation(failure)) std::rethrow_exception(failure);
      try {
        // Thrown again to recover the type and text. An exception not derived from std::exception
        // matches no handler here and leaves the coroutine.
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        util_log()->warn("Error while handling message: {}", failure_trace(error));
        result = error_reply(error);
      }
    }
    const util::JsonResponse response = util::obj_to_response(result);
    co_return server::HttpResponse{response.status, response.content_type, response.body};
  };
}

}  // namespace ruvo::rpc
