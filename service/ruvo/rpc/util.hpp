#pragma once
// The endpoint adapters and the RPC reply form.
//
// - wrap_http_handler: one endpoint as an HTTP handler. The body must be a
//   JSON text (anything else: 400, and the body is never quoted in a log).
//   The reply is always status 200 with a JSON object: the endpoint's object
//   with "success" true added when it set none, {"success": true} for null,
//   or for a failure {"success": false, "error": its text, "traceback": its
//   trace} ("traceback" left out when the failure has no text).
// - marshal: an endpoint over typed records (request record in, response
//   record out) as an endpoint over JSON objects. By default both records
//   travel in their JSON form. A request with a truthy "VORO-0029" asks for
//   the RLVM form: every rlvm-streamable record inside the request may be
//   given as the hex text of its program (or as a map of its fields), and
//   every one inside the response is written as such hex text. With the RLVM
//   form, "translation" names the translation layer of those programs (see
//   translation_layer_named); without it, "translation" is ignored. A
//   response record that is itself rlvm-streamable has no object form in
//   the RLVM form: kMarshalledRlvmResponse.
//
// Logger "ruvo.rpc.util". Stateless; the event loop's thread.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ruvo/rpc/rpc_interfaces.hpp"
#include "ruvo/server/web_server.hpp"
#include "base/error_kinds.hpp"
#include "ruvo/util/streamable_json.hpp"
#include "ruvo/wallet/util/rlvm_streamable.hpp"

namespace ruvo::rpc {

inline constexpr const char* kMarshalledRlvmResponse =
    "Internal Error. Marshalled endpoint was made with rlvm_streamable.";
// The name under which a request asks for the blind signer's compact records.
inline constexpr const char* kBlindSignerTranslation = "DODA-0028";

// false, null, 0, 0.0, "", [] and {} are false; everything else is true.
bool json_truthy(const Json& value);

// The reply object of a failure: {"success": false, "error": text} plus
// "traceback" when the failure has a text.
Json error_reply(const std::exception& error);
// "<kind>: <text>", the trace of a failure (C++ keeps no call stack).
std::string failure_trace(const std::exception& error);

// `result` with "success" true added when absent; null becomes {"success": true}.
Json with_success(Json result);

server::HttpHandler wrap_http_handler(Endpoint f);

// Reads the value at `key` of a request object; a missing key (or a request
// that is no object): ruvo::KeyError whose text is the key's name.
const Json& request_key(const Json& request, const std::string& key);

// The translation layer registered under `name`; an unknown name (or one
// that is no text): ruvo::KeyError whose text is the name.
const wallet::util::TranslationLayer& translation_layer_named(const Json& name);

// True when the request asks for the RLVM form ("VORO-0029" truthy).
bool wants_rlvm_form(const Json& request);
// The layer a request in the RLVM form names under "translation"; none when
// it names none.
const wallet::util::TranslationLayer* requested_translation_layer(const Json& request);

namespace detail {
template <util::Streamable Request, class Func>
boost::asio::awaitable<EndpointResult> marshalled_call(Func func, Json request) {
  if (!wants_rlvm_form(request)) {
    const Request typed = util::from_json_dict<Request>(request);
    auto response = co_await func(typed);
    co_return util::to_json_dict(response);
  }
  // The layer is looked up before the endpoint runs: an unknown name must
  // not reach a typed endpoint with side effects.
  const wallet::util::TranslationLayer* layer = requested_translation_layer(request);
  const Request typed = wallet::util::json_deserialize_with_rlvm_streamable<Request>(request, layer);
  auto response = co_await func(typed);
  EndpointResult out = wallet::util::json_serialize_with_rlvm_streamable(response, layer);
  if (!out.is_object()) throw ruvo::ValueError(kMarshalledRlvmResponse);
  co_return out;
}
}  // namespace detail

// `func` takes the request record and gives an awaitable response record.
template <util::Streamable Request, class Func>
Endpoint marshal(Func func) {
  return [func = std::move(func)](const Json& request) { return detail::marshalled_call<Request>(func, request); };
}

}  // namespace ruvo::rpc
