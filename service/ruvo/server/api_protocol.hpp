#pragma once
// The API handler registry: for each message type that a node answers, the
// handler member function of the node's API class and a few options.
//
// Each API class owns one registry, built once (on first use, before any
// connection exists) from an explicit table of its handlers:
//
//   class HarvesterAPI : public ApiProtocol {
//    public:
//     boost::asio::awaitable<void> harvester_handshake(HarvesterHandshake message, PeerConnection& peer);
//     boost::asio::awaitable<std::optional<Message>> request_signatures(RequestSignatures request);
//     static const ApiMetadata& class_metadata() {
//       static const ApiMetadata metadata = ApiMetadata::of<HarvesterAPI>({
//           RUVO_API_HANDLER(HarvesterAPI, harvester_handshake),
//           RUVO_API_HANDLER(HarvesterAPI, request_signatures,
//                            {.reply_types = {ProtocolMessageTypes::respond_signatures}}),
//       });
//       return metadata;
//     }
//     const ApiMetadata& metadata() const override { return class_metadata(); }
//     ...
//   };
//
// What the table derives from each handler:
// - the message type: the ProtocolMessageTypes member named like the handler
//   (its name is handed over by the macro), unless `request_type` is given;
// - the payload record type (`message_class`): the handler's first parameter,
//   taken by value;
// - `peer_required`: the handler takes the connection (a PeerConnection& or a
//   reference to a class derived from it) after the payload;
// - `bytes_required`: the handler takes the payload's bytes (ruvo::ByteView)
//   as its last parameter.
// A handler returns awaitable<void> (never answers),
// awaitable<std::optional<Message>> or awaitable<Message>.
//
// Registries are written only while they are built and read-only afterwards;
// any thread may read them.

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/protocols/outbound_message.hpp"
#include "ruvo/protocols/protocol_message_types.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::server {

namespace detail {
// The text of a record that a peer's data did not hold: `context` names
// the message ("request_plots"), `record` the record type.
std::string data_ends_early_text(std::string_view context, std::string_view record, std::size_t size,
                                 std::size_t position);
std::string bytes_left_over_text(std::string_view context, std::string_view record, std::size_t size,
                                 std::size_t left_over);
}  // namespace detail

// Reads one record of type T from data a peer sent under `context` (the
// message type's name, or a text for a whole frame). Data that ends inside
// the record or holds bytes after it fails as from_bytes does, with
// ruvo::AssertionFailure, but with a text that names the message and what
// was wrong (the record format's own failure carries no text); a field's
// ruvo::ValueError gets the message's name in front. Other failures pass
// unchanged.
template <class T>
T decode_peer_record(ruvo::ByteView data, std::string_view context) {
  util::ByteReader reader(data);
  std::optional<T> record;
  try {
    record.emplace(util::parse<T>(reader));
  } catch (const ruvo::AssertionFailure& failure) {
    if (std::string_view(failure.what()) != ruvo::AssertionFailure().what()) throw;
    throw ruvo::AssertionFailure(
        detail::data_ends_early_text(context, util::record_name<T>(), data.size(), reader.tell()));
  } catch (const ruvo::ValueError& failure) {
    // A field's own check ("uint32.from_bytes() requires 4 bytes ..."):
    // the same kind, with the message named.
    if (typeid(failure) != typeid(ruvo::ValueError)) throw;
    throw ruvo::ValueError(std::string(context) + ": " + failure.what());
  }
  if (!reader.at_end())
    throw ruvo::AssertionFailure(
        detail::bytes_left_over_text(context, util::record_name<T>(), data.size(), reader.remaining_size()));
  return std::move(*record);
}


class PeerConnection;
class ApiMetadata;

// What a handler hands back: the reply, or nothing.
using ApiResult = std::optional<protocols::Message>;

// The interface an API object offers a connection.
class ApiProtocol {
 public:
  virtual ~ApiProtocol() = default;
  // The object's logger; the connection writes warnings about the peer's error
  // messages and about handlers that failed with an ApiError through it.
  virtual const Logger& log() const = 0;
  // The registry of the object's class.
  virtual const ApiMetadata& metadata() const = 0;
  // True while the object accepts requests.
  virtual bool ready() const = 0;
};

// One registered handler.
struct ApiRequest {
  // What the connection calls: decodes `payload` into `message_class` at once
  // (a decoding failure is thrown from the call itself, the handler then never
  // runs) and returns the handler's pending operation. `api` must be an object
  // of the class whose registry holds this entry; `peer` is required when
  // `peer_required` is set.
  using Method = std::function<boost::asio::awaitable<ApiResult>(ApiProtocol& api, ruvo::ByteView payload,
                                                                 PeerConnection* peer)>;

  protocols::ProtocolMessageTypes request_type;
  std::type_index message_class;
  std::string message_class_name;  // the record type's name, e.g. "RequestPlots"
  std::string method_name;         // the handler's name, e.g. "request_plots"
  Method method;
  bool peer_required = false;
  bool bytes_required = false;
  bool execute_task = false;  // run without the dispatch time limit, survive cancel_tasks
  std::vector<protocols::ProtocolMessageTypes> reply_types;
  const void* method_key = nullptr;  // identity of the member function

  // By value; two entries of the same handler are equal.
  bool operator==(const ApiRequest& other) const;
};

// Options of one registration.
struct ApiRequestOptions {
  bool execute_task = false;
  std::vector<protocols::ProtocolMessageTypes> reply_types{};
  std::optional<protocols::ProtocolMessageTypes> request_type{};
};

namespace detail {

template <auto Method>
inline constexpr char api_method_key = 0;

template <class T>
struct member_function_traits;
template <class R, class C, class... Args>
struct member_function_traits<R (C::*)(Args...)> {
  using result = R;
  using api_class = C;
  using args = std::tuple<Args...>;
};

template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<boost::asio::awaitable<T>> {
  using type = T;
};

template <class T>
inline constexpr bool is_peer_ref =
    std::is_lvalue_reference_v<T> && std::is_base_of_v<PeerConnection, std::remove_cvref_t<T>>;

template <class T>
inline constexpr bool is_bytes_arg = std::is_same_v<std::remove_cvref_t<T>, ruvo::ByteView>;

// The connection as the handler's peer parameter declares it.
template <class PeerRef>
PeerRef peer_as(PeerConnection* peer) {
  using Peer = std::remove_reference_t<PeerRef>;
  if (peer == nullptr) throw ruvo::TypeError("the handler needs its peer");
  if constexpr (std::is_same_v<std::remove_cv_t<Peer>, PeerConnection>) {
    return *peer;
  } else {
    return dynamic_cast<Peer&>(*peer);
  }
}

// Turns a handler's own result into an ApiResult.
template <class R>
boost::asio::awaitable<ApiResult> adapt_result(boost::asio::awaitable<R> pending) {
  if constexpr (std::is_void_v<R>) {
    co_await std::move(pending);
    co_return std::nullopt;
  } else {
    co_return ApiResult(co_await std::move(pending));
  }
}

}  // namespace detail

// One line of an API class's handler table (see RUVO_API_HANDLER).
struct ApiHandlerRegistration {
  std::string name;
  ApiRequestOptions options;
  // Builds the entry for a given message type.
  std::function<ApiRequest(protocols::ProtocolMessageTypes, const ApiRequestOptions&)> make;
};

// The registration of the handler `Method`, named `name`.
template <auto Method>
ApiHandlerRegistration api_handler(std::string name, ApiRequestOptions options = {}) {
  using Traits = detail::member_function_traits<decltype(Method)>;
  using Api = typename Traits::api_class;
  using Args = typename Traits::args;
  using Result = typename detail::awaitable_value<typename Traits::result>::type;
  static_assert(std::is_base_of_v<ApiProtocol, Api>, "an API class derives from ApiProtocol");
  static_assert(std::is_void_v<Result> || std::is_same_v<Result, ApiResult> ||
                    std::is_same_v<Result, protocols::Message>,
                "a handler returns awaitable<void>, awaitable<optional<Message>> or awaitable<Message>");
  constexpr std::size_t arity = std::tuple_size_v<Args>;
  static_assert(arity >= 1 && arity <= 3, "a handler takes its payload, then optionally peer and bytes");
  using Payload = std::remove_cvref_t<std::tuple_element_t<0, Args>>;
  static_assert(util::Streamable<Payload>, "the first parameter of a handler is its payload record");
  // The decoded record lives only while the handler is being called; a
  // coroutine holding a reference to it would read freed memory.
  static_assert(!std::is_reference_v<std::tuple_element_t<0, Args>>, "a handler takes its payload record by value");

  constexpr bool peer_required = [] {
    if constexpr (arity >= 2) return detail::is_peer_ref<std::tuple_element_t<1, Args>>;
    return false;
  }();
  constexpr bool bytes_required = [] {
    if constexpr (arity >= 2) return detail::is_bytes_arg<std::tuple_element_t<arity - 1, Args>>;
    return false;
  }();
  static_assert(arity == 1 + (peer_required ? 1 : 0) + (bytes_required ? 1 : 0),
                "handler parameters: (Payload[, Peer&][, ruvo::ByteView])");

  ApiHandlerRegistration registration;
  registration.name = std::move(name);
  registration.options = std::move(options);
  registration.make = [method_name = registration.name](protocols::ProtocolMessageTypes type,
                                                        const ApiRequestOptions& opts) {
    ApiRequest entry{type,
                     std::type_index(typeid(Payload)),
                     std::string(ruvo_streamable_name(static_cast<const Payload*>(nullptr))),
                     method_name,
                     {},
                     peer_required,
                     bytes_required,
                     opts.execute_task,
                     opts.reply_types,
                     &detail::api_method_key<Method>};
    entry.method = [type](ApiProtocol& api, ruvo::ByteView payload,
                      PeerConnection* peer) -> boost::asio::awaitable<ApiResult> {
      Payload record = decode_peer_record<Payload>(payload, protocols::message_type_name(type));
      Api& self = static_cast<Api&>(api);
      if constexpr (peer_required && bytes_required) {
        auto& typed_peer = detail::peer_as<std::tuple_element_t<1, Args>>(peer);
        return detail::adapt_result<Result>((self.*Method)(std::move(record), typed_peer, payload));
      } else if constexpr (peer_required) {
        auto& typed_peer = detail::peer_as<std::tuple_element_t<1, Args>>(peer);
        return detail::adapt_result<Result>((self.*Method)(std::move(record), typed_peer));
      } else if constexpr (bytes_required) {
        return detail::adapt_result<Result>((self.*Method)(std::move(record), payload));
      } else {
        return detail::adapt_result<Result>((self.*Method)(std::move(record)));
      }
    };
    return entry;
  };
  return registration;
}

// RUVO_API_HANDLER(Class, handler[, options]): one line of a handler table.
#define RUVO_API_HANDLER(Class, handler, ...) \
  ::ruvo::server::api_handler<&Class::handler>(#handler __VA_OPT__(, ::ruvo::server::ApiRequestOptions __VA_ARGS__))

// The registry of one API class. Entries are only ever added.
class ApiMetadata {
 public:
  ApiMetadata() = default;

  // A registry filled from `handlers`, in order. A handler whose name is no
  // message type (and that has no request_type) fails with ruvo::KeyError; a
  // second handler for one message type fails with ruvo::RuntimeError
  // "request type already registered: ProtocolMessageTypes.<name>".
  template <class Api>
  static ApiMetadata of(std::vector<ApiHandlerRegistration> handlers) {
    ApiMetadata metadata;
    for (auto& handler : handlers) metadata.register_handler(handler);
    return metadata;
  }

  // Adds one handler (see `of` for the failures; the registry is then
  // unchanged).
  void register_handler(const ApiHandlerRegistration& handler);

  // The entry for a message type, or nullptr.
  const ApiRequest* find(protocols::ProtocolMessageTypes type) const;

  const std::map<protocols::ProtocolMessageTypes, ApiRequest>& message_type_to_request() const {
    return message_type_to_request_;
  }

  // A registry with the same entries (a new map; entries are values).
  ApiMetadata copy() const { return *this; }

  // The entry of the registered handler `Method` of its class (the class's
  // `class_metadata()`), found by the message type named like the handler:
  // ruvo::AttributeError when the class registered no such handler,
  // ruvo::KeyError when its name is no message type or that type has no entry.
  template <auto Method>
  static const ApiRequest& from_bound_method() {
    using Api = typename detail::member_function_traits<decltype(Method)>::api_class;
    return Api::class_metadata().entry_of_method(&detail::api_method_key<Method>);
  }

  // The same, for a method given by its key, on this registry.
  const ApiRequest& entry_of_method(const void* method_key) const;

  bool operator==(const ApiMetadata& other) const { return message_type_to_request_ == other.message_type_to_request_; }

 private:
  std::map<protocols::ProtocolMessageTypes, ApiRequest> message_type_to_request_;
  std::map<const void*, std::string> method_names_;
};

// Maps the peer's node type to its API class's registry.
using ClassForType = std::map<protocols::NodeType, const ApiMetadata*>;

}  // namespace ruvo::server
