#pragma once
// Declaring streamable records and the compile-time view of field types that
// the codecs dispatch on.
//
// A record is a plain aggregate declared at namespace scope, followed by
//
//   struct VersionedBlob {
//     qvrx_rs::uint16 version;
//     ruvo::Bytes blob;
//   };
//   RUVO_STREAMABLE(VersionedBlob, version, blob)
//
// which describes its fields in declared order and gives operator== over
// them. Fields that may be absent from JSON input (their default member
// initializer then applies) are named with
//   RUVO_STREAMABLE_DEFAULTS(UInt32Range, start, stop)
// A record with base records: RUVO_STREAMABLE_DERIVED(Type, (Base), fields...)
// (base fields come first). Do not declare operator== yourself.
//
// An enumeration used as a field is written in a sized integer form:
//   enum class Kind : std::uint8_t { a = 1, b = 2 };
//   RUVO_STREAMABLE_ENUM(Kind, qvrx_rs::uint8, a, b)
//
// Field types: bool, std::string (text), ruvo::Bytes (bytes), the sized
// integers and byte strings, std::optional<T>, std::vector<T>,
// std::tuple<...>, nested records, described enums, and native types: a type
// with `static std::pair<T, std::size_t> parse_rust(ruvo::ByteView)`, or with
// `static T from_bytes(ruvo::ByteView)`, `to_bytes() const` and a fixed
// `static constexpr std::size_t SIZE` (BLS keys and signatures). A field of
// any other type fails to compile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "base/bytes.hpp"
#include "base/type_traits.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"

namespace ruvo::util {

using qvrx_rs::ByteReader;
using qvrx_rs::ByteWriter;

namespace detail {
template <class T>
bool fields_equal(const T& a, const T& b);
}  // namespace detail

}  // namespace ruvo::util

#define RUVO_STREAMABLE_DETAIL_COMMON(Type)                                                       \
  [[maybe_unused]] inline constexpr std::string_view ruvo_streamable_name(const Type*) noexcept { \
    return #Type;                                                                                 \
  }                                                                                               \
  [[maybe_unused]] inline bool operator==(const Type& a, const Type& b) {                         \
    return ::ruvo::util::detail::fields_equal(a, b);                                              \
  }

#define RUVO_STREAMABLE(Type, ...)                   \
  BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__))     \
  RUVO_STREAMABLE_DETAIL_COMMON(Type)

#define RUVO_STREAMABLE_DERIVED(Type, Bases, ...)    \
  BOOST_DESCRIBE_STRUCT(Type, Bases, (__VA_ARGS__))  \
  RUVO_STREAMABLE_DETAIL_COMMON(Type)

#define RUVO_STREAMABLE_DETAIL_DEFAULT_NAME(r, Type, field) \
  (((void)&Type::field, std::string_view(BOOST_PP_STRINGIZE(field))))

#define RUVO_STREAMABLE_DEFAULTS(Type, ...)                                                          \
  [[maybe_unused]] inline constexpr auto ruvo_streamable_defaults(const Type*) noexcept {            \
    return std::array{BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_FOR_EACH(                                       \
        RUVO_STREAMABLE_DETAIL_DEFAULT_NAME, Type, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)))};         \
  }

#define RUVO_STREAMABLE_ENUM(Enum, WireType, ...)                                                  \
  BOOST_DESCRIBE_ENUM(Enum, __VA_ARGS__)                                                           \
  WireType ruvo_streamable_enum_wire(const Enum*);                                                 \
  [[maybe_unused]] inline constexpr std::string_view ruvo_streamable_name(const Enum*) noexcept {  \
    return #Enum;                                                                                  \
  }

namespace ruvo::util {

// ---- What a field type is -------------------------------------------------

using quorvex::is_optional;
using quorvex::is_tuple;
using quorvex::is_vector;

// The type predicates of the field table. Plain bytes (std::vector<uint8_t>)
// are a byte string, never a list.
template <class T>
inline constexpr bool is_type_List = is_vector<T>::value && !std::is_same_v<T, ruvo::Bytes>;
template <class T>
inline constexpr bool is_type_Tuple = is_tuple<T>::value;
template <class T>
inline constexpr bool is_type_SpecificOptional = is_optional<T>::value;

// A record declared with RUVO_STREAMABLE.
template <class T>
concept Streamable = std::is_class_v<T> && boost::describe::has_describe_members<T>::value && requires {
  { ruvo_streamable_name(static_cast<const T*>(nullptr)) } -> std::convertible_to<std::string_view>;
};

// An enumeration declared with RUVO_STREAMABLE_ENUM.
template <class T>
concept StreamableEnum = std::is_enum_v<T> && requires { ruvo_streamable_enum_wire(static_cast<const T*>(nullptr)); };

template <StreamableEnum E>
using enum_wire_t = decltype(ruvo_streamable_enum_wire(static_cast<const E*>(nullptr)));

template <class T>
concept HasParse = requires(ByteReader& f) {
  { T::parse(f) } -> std::same_as<T>;
};
template <class T>
concept HasStream = requires(const T& t, ByteWriter& f) { t.stream(f); };
template <class T>
concept ByteConvertible = requires(const T& t) {
  { t.to_bytes() } -> std::convertible_to<ruvo::ByteView>;  // a byte vector or a fixed array (BLS types)
};
// A native type read from a view of the rest of the buffer.
template <class T>
concept RustParsable = requires(ruvo::ByteView v) {
  { T::parse_rust(v) } -> std::same_as<std::pair<T, std::size_t>>;
};
// A native type with a fixed-size byte form and no reader of its own.
template <class T>
concept FixedSizeNative = !HasParse<T> && !Streamable<T> && requires(ruvo::ByteView v, const T& t) {
  { T::from_bytes(v) } -> std::same_as<T>;
  { t.to_bytes() } -> std::convertible_to<ruvo::ByteView>;
  { T::SIZE } -> std::convertible_to<std::size_t>;
};
template <class T>
concept NativeType = RustParsable<T> || FixedSizeNative<T>;

// ---- Declared field list --------------------------------------------------

template <Streamable T>
using record_members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

// Calls f(name, member pointer) for every field, in declared order (base
// fields first).
template <Streamable T, class F>
constexpr void for_each_field(F&& f) {
  boost::mp11::mp_for_each<record_members<T>>([&](auto member) { f(member.name, member.pointer); });
}

template <Streamable T>
constexpr std::size_t field_count() {
  return boost::mp11::mp_size<record_members<T>>::value;
}

template <Streamable T>
constexpr std::string_view record_name() {
  return ruvo_streamable_name(static_cast<const T*>(nullptr));
}

// Whether the field may be absent from JSON input (RUVO_STREAMABLE_DEFAULTS).
template <Streamable T>
constexpr bool field_has_default(std::string_view name) {
  if constexpr (requires { ruvo_streamable_defaults(static_cast<const T*>(nullptr)); }) {
    for (std::string_view d : ruvo_streamable_defaults(static_cast<const T*>(nullptr))) {
      if (d == name) return true;
    }
  }
  return false;
}

// ---- Printed names of types -----------------------------------------------

template <class T>
std::string type_name();

namespace detail {
template <class... Ts>
std::string joined_type_names() {
  std::string out;
  ((out += (out.empty() ? "" : ", ") + type_name<Ts>()), ...);
  return out;
}
template <class T>
struct TypeNamer;
template <class T>
struct TypeNamer<std::optional<T>> {
  static std::string name() { return "Optional[" + type_name<T>() + "]"; }
};
template <class T, class A>
struct TypeNamer<std::vector<T, A>> {
  static std::string name() { return "List[" + type_name<T>() + "]"; }
};
template <class... Ts>
struct TypeNamer<std::tuple<Ts...>> {
  static std::string name() { return "Tuple[" + joined_type_names<Ts...>() + "]"; }
};
}  // namespace detail

// The name of a field type as messages show it: "uint32", "bytes32",
// "bytes", "str", "bool", "List[uint8]", the record's own name, ...
template <class T>
std::string type_name() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "str";
  } else if constexpr (std::is_same_v<U, ruvo::Bytes>) {
    return "bytes";
  } else if constexpr (qvrx_rs::is_sized_int_v<U> || qvrx_rs::is_sized_bytes_v<U>) {
    return std::string(U::NAME);
  } else if constexpr (Streamable<U> || StreamableEnum<U>) {
    return std::string(ruvo_streamable_name(static_cast<const U*>(nullptr)));
  } else if constexpr (is_optional<U>::value || is_vector<U>::value || is_tuple<U>::value) {
    return detail::TypeNamer<U>::name();
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float";
  } else if constexpr (std::is_integral_v<U>) {
    return "int";
  } else if constexpr (requires { U::NAME; }) {
    return std::string(U::NAME);
  } else {
    return "object";
  }
}

// ---- Equality and hashing over the fields ---------------------------------

namespace detail {

template <class T>
bool fields_equal(const T& a, const T& b) {
  bool equal = true;
  for_each_field<T>([&](std::string_view, auto pointer) { equal = equal && (a.*pointer == b.*pointer); });
  return equal;
}

inline void hash_combine(std::size_t& seed, std::size_t h) noexcept {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t value_hash(const T& v);

}  // namespace detail

// A hash from the field values, for records as keys of maps and sets.
template <Streamable T>
std::size_t record_hash(const T& v) {
  std::size_t seed = std::hash<std::string_view>{}(record_name<T>());
  for_each_field<T>([&](std::string_view, auto pointer) { detail::hash_combine(seed, detail::value_hash(v.*pointer)); });
  return seed;
}

namespace detail {

template <class T>
std::size_t value_hash(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Streamable<U>) {
    return record_hash(v);
  } else if constexpr (std::is_same_v<U, ruvo::Bytes>) {
    return qvrx_rs::hash_bytes(v);
  } else if constexpr (is_optional<U>::value) {
    return v ? value_hash(*v) ^ 0x51ULL : 0x2545F4914F6CDD1DULL;
  } else if constexpr (is_vector<U>::value) {
    std::size_t seed = v.size();
    for (const auto& e : v) hash_combine(seed, value_hash(e));
    return seed;
  } else if constexpr (is_tuple<U>::value) {
    std::size_t seed = std::tuple_size_v<U>;
    std::apply([&](const auto&... e) { (hash_combine(seed, value_hash(e)), ...); }, v);
    return seed;
  } else if constexpr (std::is_enum_v<U>) {
    return std::hash<std::underlying_type_t<U>>{}(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (requires { std::hash<U>{}(v); }) {
    return std::hash<U>{}(v);
  } else if constexpr (ByteConvertible<U>) {
    return qvrx_rs::hash_bytes(v.to_bytes());
  } else {
    static_assert(sizeof(U) == 0, "field type has no hash");
    return 0;
  }
}

}  // namespace detail

}  // namespace ruvo::util

// Records are keys of unordered maps and sets.
template <ruvo::util::Streamable T>
struct std::hash<T> {
  std::size_t operator()(const T& v) const { return ruvo::util::record_hash(v); }
};
