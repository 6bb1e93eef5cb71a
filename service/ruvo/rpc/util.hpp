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
//   record out) as an endpoint over JSON objects, in the records' JSON form.
//   A request with a truthy "VORO-0029" asks for the RLVM form, which this
//   build does not offer: such a request fails with kRlvmFormUnavailable.
//
// Logger "ruvo.rpc.util". Stateless; the event loop's thread.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ruvo/rpc/rpc_interfaces.hpp"
#include "ruvo/server/web_server.hpp"
#include "base/error_kinds.hpp"
#include "ruvo/util/streamable_json.hpp"

namespace ruvo::rpc {

inline constexpr const char* kRlvmFormUnavailable = "The RLVM form of this endpoint is not available";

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

namespace detail {
template <util::Streamable Request, class Func>
boost::asio::awaitable<EndpointResult> marshalled_call(Func func, Json request) {
  const auto rlvm = request.is_object() ? request.find("VORO-0029") : request.end();
  if (rlvm != request.end() && json_truthy(*rlvm)) throw ruvo::ValueError(kRlvmFormUnavailable);
  const Request typed = util::from_json_dict<Request>(request);
  auto response = co_await func(typed);
  co_return util::to_json_dict(response);
}
}  // namespace detail

// `func` takes the request record and gives an awaitable response record.
template <util::Streamable Request, class Func>
Endpoint marshal(Func func) {
  return [func = std::move(func)](const Json& request) { return detail::marshalled_call<Request>(func, request); };
}

}  // namespace ruvo::rpc
