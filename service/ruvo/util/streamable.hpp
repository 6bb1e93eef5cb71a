#pragma once
// Streamable records: plain aggregates declared with RUVO_STREAMABLE (see
// streamable_traits.hpp) that get, from their field list in declared order,
// a binary form (streamable_binary.hpp), a JSON form (streamable_json.hpp),
// a text form, equality, a std::hash and get_hash. Records are values: build
// them whole, copy freely, never mutate shared ones; the functions here keep
// no state and may be used from any thread.
//
//   ruvo::Bytes to_bytes(const T&)                    binary form
//   T from_bytes<T>(ruvo::ByteView)                   whole buffer consumed
//   T parse<T>(ByteReader&) / void stream(const T&, ByteWriter&)
//   JsonValue to_json_dict(const T&)                  fields in declared order
//   T from_json_dict<T>(const nlohmann::json&)        also ordered_json
//   qvrx_rs::bytes32 get_hash(const T&)               SHA-256 of the binary form
//   std::string to_text(const T&)                     {'blob': '0x616263', 'version': 1}
//   std::string to_repr(const T&)                     VersionedBlob(version=1, blob=b'abc')

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/hash.hpp"
#include "ruvo/util/pyrepr.hpp"
#include "ruvo/util/streamable_binary.hpp"
#include "ruvo/util/streamable_errors.hpp"
#include "ruvo/util/streamable_json.hpp"
#include "ruvo/util/streamable_traits.hpp"

namespace ruvo::util {

// SHA-256 of the record's binary form; the record type is not hashed, so two
// types with identical binary forms hash alike.
template <Streamable T>
qvrx_rs::bytes32 get_hash(const T& record) {
  const ruvo::Bytes bytes = to_bytes(record);
  return std_hash(ruvo::ByteView(bytes));
}

// std_hash of a record is the hash of its binary form.
template <Streamable T>
qvrx_rs::bytes32 std_hash(const T& record) {
  return get_hash(record);
}

// The text form: the JSON form pretty-printed (keys sorted, indent 1, width
// 120, compact), on one line when it fits.
template <class T>
std::string to_text(const T& value) {
  return py_pformat(recurse_jsonify(value));
}

// The debug form of any field value: records as Type(field=value, ...).
template <class T>
std::string to_repr(const T& value);

namespace detail {
template <class T>
constexpr bool repr_dependent_false = false;
}  // namespace detail

template <class T>
std::string to_repr(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Streamable<U>) {
    std::string out = std::string(record_name<U>()) + "(";
    bool first = true;
    for_each_field<U>([&](std::string_view name, auto pointer) {
      if (!first) out += ", ";
      first = false;
      out += std::string(name) + "=" + to_repr(value.*pointer);
    });
    return out + ")";
  } else if constexpr (std::is_same_v<U, bool>) {
    return std::string(py_bool(value));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return py_str(value);
  } else if constexpr (std::is_same_v<U, ruvo::Bytes>) {
    return py_bytes(value);
  } else if constexpr (qvrx_rs::is_sized_bytes_v<U>) {
    return value.repr();
  } else if constexpr (qvrx_rs::is_sized_int_v<U>) {
    return qvrx_rs::to_string(value);
  } else if constexpr (is_optional<U>::value) {
    return value ? to_repr(*value) : std::string(kPyNone);
  } else if constexpr (is_type_List<U>) {
    std::vector<std::string> items;
    for (const auto& e : value) items.push_back(to_repr(e));
    return py_list(items);
  } else if constexpr (is_tuple<U>::value) {
    std::vector<std::string> items;
    std::apply([&](const auto&... e) { (items.push_back(to_repr(e)), ...); }, value);
    return py_tuple(items);
  } else if constexpr (StreamableEnum<U>) {
    return type_name<U>() + "." + recurse_jsonify(value).template get<std::string>();
  } else if constexpr (ByteConvertible<U>) {
    return "<" + type_name<U>() + " " + bytes_to_prefixed_hex(value.to_bytes()) + ">";
  } else {
    static_assert(detail::repr_dependent_false<U>, "no debug form for this type");
  }
}

// ---- Stock records --------------------------------------------------------

// The envelope of the plot cache file: the layout version of the data and
// the data's own binary form. Binary form: 2-byte version, 4-byte length, blob.
struct VersionedBlob {
  qvrx_rs::uint16 version;
  ruvo::Bytes blob;
};
RUVO_STREAMABLE(VersionedBlob, version, blob)

struct UInt32Range {
  qvrx_rs::uint32 start{0};
  qvrx_rs::uint32 stop = qvrx_rs::uint32::MAXIMUM;
};
RUVO_STREAMABLE(UInt32Range, start, stop)
RUVO_STREAMABLE_DEFAULTS(UInt32Range, start, stop)

struct UInt64Range {
  qvrx_rs::uint64 start{0};
  qvrx_rs::uint64 stop = qvrx_rs::uint64::MAXIMUM;
};
RUVO_STREAMABLE(UInt64Range, start, stop)
RUVO_STREAMABLE_DEFAULTS(UInt64Range, start, stop)

}  // namespace ruvo::util
