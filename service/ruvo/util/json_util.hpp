#pragma once
// JSON text with the service's conventions: the daemon and RPC links write
// their messages with dict_to_json_str (keys sorted at every depth, ", " and
// ": " separators, pure ASCII with \u escapes), and read them with parse_json,
// which keeps integers of any size exact. Stateless; thread-safe.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/streamable_json.hpp"

namespace ruvo::util {

// Options of the JSON writer.
struct DumpOptions {
  bool sort_keys = true;     // objects by key code point
  bool ensure_ascii = true;  // non-ASCII characters as \u escapes
};

// The text of a value tree. Big-integer nodes are bare numbers; other binary
// nodes are written as "0x" hex text; reals as their shortest repr (NaN,
// Infinity, -Infinity for the non-finite ones).
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options = {});
std::string dumps(const nlohmann::json& value, const DumpOptions& options = {});

// Parses JSON text; integer literals beyond 64 bits become exact big-integer
// nodes (streamable_json_number.hpp) instead of lossy reals. Objects keep
// their order. Malformed text: ruvo::ValueError with the parser's message.
nlohmann::ordered_json parse_json(std::string_view text);

// The hook the writer calls for a value it cannot write itself: a value with
// a JSON form (records, to_json_dict members) gives that form; a value with a
// byte form gives "0x" + hex; any other type does not compile.
struct EnhancedJSONEncoder {
  template <class T>
  static JsonValue default_(const T& o) {
    using U = std::remove_cvref_t<T>;
    if constexpr (Streamable<U>) {
      return to_json_dict(o);
    } else if constexpr (HasToJsonDict<U>) {
      return JsonValue(o.to_json_dict());
    } else if constexpr (std::is_convertible_v<const U&, ruvo::ByteView>) {
      return JsonValue(bytes_to_prefixed_hex(ruvo::ByteView(o)));
    } else if constexpr (ByteConvertible<U>) {
      return JsonValue(bytes_to_prefixed_hex(o.to_bytes()));
    } else {
      static_assert(sizeof(U) == 0, "Object of this type is not JSON serializable");
    }
  }
};

namespace detail {

// The writer's own view of a value: JSON trees, texts, numbers, booleans,
// null, maps, lists and tuples it writes itself; anything else goes to the
// encoder's hook.
template <class Encoder, class T>
JsonValue writer_value(const T& o) {
  using U = std::remove_cvref_t<T>;
  if constexpr (JsonTree<U>) {
    return JsonValue(o);
  } else if constexpr (std::is_same_v<U, bool> || std::is_arithmetic_v<U> || is_string_like<U>::value ||
                       std::is_same_v<U, std::nullptr_t>) {
    return JsonValue(o);
  } else if constexpr (qvrx_rs::is_sized_int_v<U>) {
    return json_integer<JsonValue>(qvrx_rs::to_mpz(o));
  } else if constexpr (is_optional<U>::value) {
    return o ? writer_value<Encoder>(*o) : JsonValue(nullptr);
  } else if constexpr (MapLike<U>) {
    JsonValue out = JsonValue::object();
    for (const auto& [key, value] : o) out[json_key_text(key)] = writer_value<Encoder>(value);
    return out;
  } else if constexpr (is_type_List<U>) {
    JsonValue out = JsonValue::array();
    for (const auto& e : o) out.push_back(writer_value<Encoder>(e));
    return out;
  } else if constexpr (is_tuple<U>::value) {
    JsonValue out = JsonValue::array();
    std::apply([&](const auto&... e) { (out.push_back(writer_value<Encoder>(e)), ...); }, o);
    return out;
  } else {
    return Encoder::default_(o);
  }
}

}  // namespace detail

// The JSON text of any value, with `Encoder::default_` as the hook for the
// values the writer cannot write itself.
template <class Encoder = EnhancedJSONEncoder, class T>
std::string dict_to_json_str(const T& o) {
  return dumps(detail::writer_value<Encoder>(o));
}

// The parts of an HTTP reply carrying a JSON body; the HTTP layer turns it
// into its own response type (status 200 and its default headers).
struct JsonResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

template <class Encoder = EnhancedJSONEncoder, class T>
JsonResponse obj_to_response(const T& o) {
  JsonResponse out;
  out.body = dict_to_json_str<Encoder>(o);
  return out;
}

}  // namespace ruvo::util
