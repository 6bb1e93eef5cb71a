#pragma once
// The JSON form of records and of every value that can stand in a field.
//
// Writing (recurse_jsonify, to_json_dict) makes a JSON value tree: records
// become objects with their fields in declared order, lists and tuples
// arrays, maps objects, byte strings "0x" + lower-case hex, described enums
// their member name, integers exact numbers (see streamable_json_number.hpp
// for those beyond 64 bits), optional values null or the value. A real number
// fails with UnsupportedType. A native type with a to_json_dict() member is
// written by it; one without is written as the hex of its byte form.
//
// Reading (from_json_dict, convert_json_item) builds typed values back from a
// JSON tree (nlohmann::json or nlohmann::ordered_json) with the format's
// coercions and error kinds: InvalidTypeError, InvalidSizeError,
// ConversionError (with the cause kept), ParameterMissingError for fields
// absent without a declared default. Unknown keys are ignored. Hex text for
// byte fields may carry "0x" or "0X" or no prefix. Stateless; thread-safe.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/streamable_binary.hpp"
#include "ruvo/util/streamable_errors.hpp"
#include "ruvo/util/streamable_json_number.hpp"
#include "ruvo/util/streamable_traits.hpp"

namespace ruvo::util {

using JsonValue = nlohmann::ordered_json;

// ---- Helpers on JSON values ----------------------------------------------

template <class Json>
concept JsonTree = nlohmann::detail::is_basic_json<Json>::value;

// The kind name of a JSON value: "dict", "list", "str", "int", "float",
// "bool", "NoneType", "bytes".
template <JsonTree Json>
std::string json_kind_name(const Json& j) {
  if (j.is_object()) return "dict";
  if (j.is_array()) return "list";
  if (j.is_string()) return "str";
  if (j.is_boolean()) return "bool";
  if (is_json_integer(j)) return "int";
  if (j.is_number_float()) return "float";
  if (j.is_null()) return "NoneType";
  if (j.is_binary()) return "bytes";
  return "object";
}

// The truth of a JSON value: null, false, zero and empty values are false.
template <JsonTree Json>
bool json_truth(const Json& j) {
  if (j.is_null()) return false;
  if (j.is_boolean()) return j.template get<bool>();
  if (j.is_number_integer()) return j.template get<std::int64_t>() != 0 || j.template get<std::uint64_t>() != 0;
  if (j.is_number_float()) return j.template get<double>() != 0.0;
  if (is_json_big_integer(j)) return true;  // only numbers beyond 64 bits are held so
  if (j.is_string()) return !j.template get_ref<const typename Json::string_t&>().empty();
  if (j.is_array() || j.is_object()) return !j.empty();
  if (j.is_binary()) return !j.get_binary().empty();
  return true;
}

// The printable text of a JSON value given for a text field: a text as it
// is, any other value as its repr (42, True, None, [1, 2], ...).
template <JsonTree Json>
std::string json_printable_text(const Json& j) {
  if (j.is_string()) return j.template get<std::string>();
  return py_repr(j);
}

// ---- Writing -------------------------------------------------------------

template <class T>
struct is_string_like
    : std::bool_constant<std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, const char*> || std::is_same_v<T, char*>> {};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
} && !JsonTree<T>;

template <class T>
concept HasToJsonDict = requires(const T& t) {
  { t.to_json_dict() } -> std::convertible_to<JsonValue>;
};

struct DefaultJsonStep;

template <class T, class Step = DefaultJsonStep>
JsonValue recurse_jsonify(const T& d, const Step& step = {});

// The default step: the same classification for every member value. A hook
// of your own is any object with `template <class T> JsonValue operator()(const
// T&) const`; for the default treatment of a value it calls
// recurse_jsonify(value, *this), staying the step for deeper values.
struct DefaultJsonStep {
  template <class T>
  JsonValue operator()(const T& value) const {
    return recurse_jsonify(value, *this);
  }
};

namespace detail {
template <class T>
constexpr bool json_dependent_false = false;

template <class Key>
std::string json_key_text(const Key& key) {
  if constexpr (is_string_like<std::remove_cvref_t<Key>>::value) {
    return std::string(key);
  } else {
    static_assert(json_dependent_false<Key>, "map keys must be text to become JSON object keys");
  }
}
}  // namespace detail

template <class T, class Step>
JsonValue recurse_jsonify(const T& d, const Step& step) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Streamable<U>) {
    JsonValue out = JsonValue::object();
    for_each_field<U>([&](std::string_view name, auto pointer) { out[std::string(name)] = step(d.*pointer); });
    return out;
  } else if constexpr (is_type_List<U>) {
    JsonValue out = JsonValue::array();
    for (const auto& e : d) out.push_back(step(e));
    return out;
  } else if constexpr (is_tuple<U>::value) {
    JsonValue out = JsonValue::array();
    std::apply([&](const auto&... e) { (out.push_back(step(e)), ...); }, d);
    return out;
  } else if constexpr (MapLike<U>) {
    JsonValue out = JsonValue::object();
    for (const auto& [key, value] : d) out[detail::json_key_text(key)] = step(value);
    return out;
  } else if constexpr (std::is_same_v<U, ruvo::Bytes> || qvrx_rs::is_sized_bytes_v<U>) {
    return JsonValue(bytes_to_prefixed_hex(ruvo::ByteView(d)));
  } else if constexpr (std::is_enum_v<U>) {
    static_assert(boost::describe::has_describe_enumerators<U>::value,
                  "an enum is written by name: declare it with RUVO_STREAMABLE_ENUM");
    const char* name = nullptr;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<U>>([&](auto e) {
      if (!name && e.value == d) name = e.name;
    });
    if (!name) {
      throw UnsupportedType("failed to jsonify " + std::to_string(static_cast<long long>(d)) + " (type: " +
                            type_name<U>() + ")");
    }
    return JsonValue(name);
  } else if constexpr (std::is_same_v<U, bool>) {
    return JsonValue(d);
  } else if constexpr (qvrx_rs::is_sized_int_v<U>) {
    return json_integer<JsonValue>(qvrx_rs::to_mpz(d));
  } else if constexpr (std::is_integral_v<U>) {
    return JsonValue(d);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return JsonValue(nullptr);
  } else if constexpr (is_optional<U>::value) {
    if (!d) return JsonValue(nullptr);
    return recurse_jsonify(*d, step);
  } else if constexpr (is_string_like<U>::value) {
    return JsonValue(std::string(d));
  } else if constexpr (JsonTree<U>) {
    return JsonValue(d);
  } else if constexpr (HasToJsonDict<U>) {
    return JsonValue(d.to_json_dict());
  } else if constexpr (std::is_floating_point_v<U>) {
    throw UnsupportedType("failed to jsonify " + py_float(static_cast<double>(d)) + " (type: <class 'float'>)");
  } else if constexpr (ByteConvertible<U>) {
    // Native keys and signatures without a JSON form of their own.
    return JsonValue(bytes_to_prefixed_hex(d.to_bytes()));
  } else {
    static_assert(detail::json_dependent_false<U>, "failed to jsonify: the type has no JSON form");
  }
}

// The JSON form of a record: its fields in declared order.
template <Streamable T>
JsonValue to_json_dict(const T& record) {
  return recurse_jsonify(record);
}

// ---- Reading -------------------------------------------------------------

// No replacement parser: records are read with their own from_json_dict.
struct NoJsonParser {};

template <class T>
concept HasFromJsonDict = requires(const nlohmann::json& j) {
  { T::from_json_dict(j) } -> std::same_as<T>;
};

template <class T>
concept ByteStringType = std::is_same_v<T, ruvo::Bytes> || qvrx_rs::is_sized_bytes_v<T> ||
                         (NativeType<T> && !HasFromJsonDict<T> && ByteConvertible<T>);

template <class T, JsonTree Json, class Parser = NoJsonParser>
T convert_json_item(const Json& item, const Parser& json_parser = {});

// A hex text to bytes; InvalidTypeError (expected "str") for another kind,
// ConversionError (to "bytes") for text that is not hex.
template <JsonTree Json>
ruvo::Bytes convert_hex_string(const Json& item) {
  if (!item.is_string()) throw InvalidTypeError("str", json_kind_name(item));
  const std::string& text = item.template get_ref<const std::string&>();
  try {
    return hexstr_to_bytes(text);
  } catch (const std::exception&) {
    throw ConversionError(py_str(text), "str", "bytes", std::current_exception());
  }
}

// A byte-string field: hex text (or a binary node), then the type's own
// construction (a sized type checks the length); failures become
// ConversionError with the cause kept.
template <class T, JsonTree Json>
T convert_byte_type(const Json& item) {
  ruvo::Bytes bytes;
  if (item.is_binary() && !is_json_big_integer(item)) {
    bytes.assign(item.get_binary().begin(), item.get_binary().end());
  } else {
    bytes = convert_hex_string(item);
  }
  if constexpr (std::is_same_v<T, ruvo::Bytes>) {
    return bytes;
  } else {
    try {
      if constexpr (qvrx_rs::is_sized_bytes_v<T>) {
        return T(ruvo::ByteView(bytes));
      } else {
        return T::from_bytes(ruvo::ByteView(bytes));
      }
    } catch (const std::exception&) {
      throw ConversionError(py_bytes(bytes), "bytes", type_name<T>(), std::current_exception());
    }
  }
}

namespace detail {

template <class T, JsonTree Json>
T construct_primitive(const Json& item) {
  if constexpr (std::is_same_v<T, bool>) {
    return json_truth(item);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json_printable_text(item);
  } else if constexpr (qvrx_rs::is_sized_int_v<T>) {
    if (item.is_boolean()) return T(item.template get<bool>() ? 1 : 0);
    if (is_json_integer(item)) return T(json_integer_value(item));
    if (item.is_number_float()) return T(item.template get<double>());
    if (item.is_string()) return T::from_string(item.template get_ref<const std::string&>());
    throw ruvo::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                          json_kind_name(item) + "'");
  } else if constexpr (StreamableEnum<T>) {
    if (!is_json_integer(item) && !item.is_boolean()) {
      throw ruvo::ValueError(py_repr(item) + " is not a valid " + type_name<T>());
    }
    const mpz_class v = item.is_boolean() ? mpz_class(item.template get<bool>() ? 1 : 0) : json_integer_value(item);
    std::optional<T> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto e) {
      if (!found && mpz_class(std::to_string(static_cast<long long>(e.value))) == v) found = e.value;
    });
    if (!found) throw ruvo::ValueError(v.get_str() + " is not a valid " + type_name<T>());
    return *found;
  } else {
    static_assert(json_dependent_false<T>, "the field type cannot be read from JSON");
  }
}

}  // namespace detail

// Any other field type: a value constructed from the JSON value (integers
// checked against the type's range, the truth of any value for bool, the
// printable text of any value for str); failures become ConversionError.
template <class T, JsonTree Json>
T convert_primitive(const Json& item) {
  try {
    return detail::construct_primitive<T>(item);
  } catch (const std::exception&) {
    throw ConversionError(py_repr(item), json_kind_name(item), type_name<T>(), std::current_exception());
  }
}

// A record from a JSON object: present fields converted in declared order
// (the first failure wins), then ParameterMissingError naming the absent
// fields that have no declared default. Unknown keys are ignored.
template <Streamable T, JsonTree Json, class Parser = NoJsonParser>
T streamable_from_dict(const Json& item, const Parser& json_parser = {}) {
  if (!item.is_object()) throw InvalidTypeError("dict", json_kind_name(item));
  T out{};
  std::vector<std::string> missing;
  for_each_field<T>([&](std::string_view name, auto pointer) {
    using Field = std::remove_cvref_t<decltype(out.*pointer)>;
    const auto it = item.find(std::string(name));
    if (it != item.end()) {
      out.*pointer = convert_json_item<Field>(*it, json_parser);
    } else if (!field_has_default<T>(name)) {
      missing.emplace_back(name);
    }
  });
  if (!missing.empty()) {
    std::string text = "__init__() missing " + std::to_string(missing.size()) + " required positional argument" +
                       (missing.size() == 1 ? "" : "s") + ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", '" : "'") + missing[i] + "'";
    throw ParameterMissingError(record_name<T>(), missing, std::make_exception_ptr(ruvo::TypeError(text)));
  }
  return out;
}

// A record from its JSON form (nlohmann::json or nlohmann::ordered_json).
template <Streamable T, JsonTree Json>
T from_json_dict(const Json& item) {
  return streamable_from_dict<T>(item);
}

// With a replacement parser used at every record position of the field
// types (at any depth): `json_parser(std::type_identity<R>{}, value)` must
// return the R. The record T itself is still read field by field.
template <Streamable T, JsonTree Json, class Parser>
T from_json_dict(const Json& item, const Parser& json_parser) {
  return streamable_from_dict<T>(item, json_parser);
}

// One value of field type T from JSON, by the converter rules in order:
// optional, tuple, list, a type with its own JSON reader (records, native
// types with from_json_dict), byte strings, anything else.
template <class T, JsonTree Json, class Parser>
T convert_json_item(const Json& item, const Parser& json_parser) {
  if constexpr (is_optional<T>::value) {
    if (item.is_null()) return std::nullopt;
    return T(convert_json_item<typename T::value_type>(item, json_parser));
  } else if constexpr (is_tuple<T>::value) {
    if (!item.is_array()) throw InvalidTypeError("tuple", json_kind_name(item));
    constexpr std::size_t n = std::tuple_size_v<T>;
    if (item.size() != n) {
      throw InvalidSizeError(static_cast<std::int64_t>(n), static_cast<std::int64_t>(item.size()));
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return T{convert_json_item<std::tuple_element_t<I, T>>(item[I], json_parser)...};
    }(std::make_index_sequence<n>{});
  } else if constexpr (is_type_List<T>) {
    if (!item.is_array()) throw InvalidTypeError("list", json_kind_name(item));
    T out;
    out.reserve(item.size());
    for (const auto& e : item) out.push_back(convert_json_item<typename T::value_type>(e, json_parser));
    return out;
  } else if constexpr (Streamable<T> || HasFromJsonDict<T>) {
    if constexpr (Streamable<T>) {
      // A byte string given for a record is read as the record's binary form
      // (untyped input such as a YAML binary value); it must be used up exactly.
      if (item.is_binary() && !is_json_big_integer(item)) {
        const auto& bytes = item.get_binary();
        return from_bytes<T>(ruvo::ByteView(bytes.data(), bytes.size()));
      }
    }
    if constexpr (!std::is_same_v<Parser, NoJsonParser>) {
      return json_parser(std::type_identity<T>{}, item);
    } else if constexpr (Streamable<T>) {
      return streamable_from_dict<T>(item, json_parser);
    } else {
      return T::from_json_dict(nlohmann::json(item));
    }
  } else if constexpr (ByteStringType<T>) {
    return convert_byte_type<T>(item);
  } else {
    return convert_primitive<T>(item);
  }
}

}  // namespace ruvo::util
