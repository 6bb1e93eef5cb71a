#pragma once
// The binary form of records and of every field type: fields in declared
// order, one after the other, with no names, tags or lengths between them.
//
//   bool            one byte, 0x00 or 0x01
//   optional T      0x00, or 0x01 then T
//   bytes, str      uint32 length (big-endian), then the bytes (UTF-8 for str)
//   list of T       uint32 count, then the elements
//   tuple           the elements in order, no count
//   sized types     their own fixed-width form
//   records         their own form, in place
//   native types    their own form (they tell where it ends)
//   enums           their declared sized integer form
//
// Reading is bounds-checked throughout: a short read is the message-less
// ruvo::AssertionFailure (sized types report their own length errors), a bad
// bool or presence byte a ruvo::ValueError, text that is not UTF-8 a
// ruvo::DecodeError. A list count larger than the remaining bytes can hold is
// refused before any element is read, so a hostile count never drives an
// allocation. Stateless; any thread may read or write, each with its own
// stream.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "ruvo/util/streamable_traits.hpp"

namespace ruvo::util {

enum class ByteOrder { little, big };

// ---- The named readers and writers ----------------------------------------

bool parse_bool(ByteReader& f);
qvrx_rs::uint32 parse_uint32(ByteReader& f, ByteOrder byteorder = ByteOrder::big);
ruvo::Bytes parse_bytes(ByteReader& f);
std::string parse_str(ByteReader& f);

void write_uint32(ByteWriter& f, qvrx_rs::uint32 value, ByteOrder byteorder = ByteOrder::big);
// A length above 4294967295 fails as a uint32 would, before anything is written.
void stream_bytes(ruvo::ByteView item, ByteWriter& f);
// Text must be valid UTF-8 (ruvo::ValueError otherwise), so that it reads back.
void stream_str(std::string_view item, ByteWriter& f);
void stream_bool(bool item, ByteWriter& f);

// ruvo::DecodeError when `bytes` are not valid UTF-8.
void check_utf8(ruvo::ByteView bytes);

// The fewest bytes one value of T occupies; bounds list counts.
template <class T>
constexpr std::size_t min_wire_size();

template <class T>
T parse(ByteReader& f);
template <class T>
void stream(const T& item, ByteWriter& f);

namespace detail {

template <class Tuple, std::size_t... I>
Tuple parse_tuple_elements(ByteReader& f, std::index_sequence<I...>) {
  // Braced initialisation reads the elements left to right.
  return Tuple{parse<std::tuple_element_t<I, Tuple>>(f)...};
}

template <class T>
constexpr bool dependent_false = false;

}  // namespace detail

template <class T>
constexpr std::size_t min_wire_size() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool> || is_optional<U>::value) {
    return 1;
  } else if constexpr (std::is_same_v<U, ruvo::Bytes> || std::is_same_v<U, std::string> || is_vector<U>::value) {
    return 4;
  } else if constexpr (is_tuple<U>::value) {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::size_t{0} + ... + min_wire_size<std::tuple_element_t<I, U>>());
    }(std::make_index_sequence<std::tuple_size_v<U>>{});
  } else if constexpr (Streamable<U>) {
    std::size_t total = 0;
    boost::mp11::mp_for_each<record_members<U>>(
        [&](auto member) { total += min_wire_size<std::remove_cvref_t<decltype(std::declval<U>().*member.pointer)>>(); });
    return total;
  } else if constexpr (StreamableEnum<U>) {
    return enum_wire_t<U>::SIZE;
  } else if constexpr (requires { U::SIZE; }) {
    return static_cast<std::size_t>(U::SIZE);
  } else {
    return 0;  // a native type of unknown width
  }
}

// Reads one value of T; the reader is chosen from T at compile time, in the
// order: bool, optional, native (parse_rust / fixed size), a type's own
// parse (sized types, records), bytes, list, tuple, str.
template <class T>
T parse(ByteReader& f) {
  if constexpr (std::is_same_v<T, bool>) {
    return parse_bool(f);
  } else if constexpr (is_optional<T>::value) {
    const std::uint8_t presence = f.read_byte();
    if (presence == 0) return std::nullopt;
    if (presence != 1) throw ruvo::ValueError("Optional must be 0 or 1");
    return T(parse<typename T::value_type>(f));
  } else if constexpr (RustParsable<T>) {
    auto [value, used] = T::parse_rust(f.remaining());
    f.skip(used);
    return std::move(value);
  } else if constexpr (FixedSizeNative<T>) {
    // At most SIZE bytes: a short rest fails in the type's own from_bytes.
    const std::size_t take = f.remaining_size() < T::SIZE ? f.remaining_size() : static_cast<std::size_t>(T::SIZE);
    T value = T::from_bytes(f.remaining().first(take));
    f.skip(take);
    return value;
  } else if constexpr (HasParse<T>) {
    return T::parse(f);
  } else if constexpr (Streamable<T>) {
    T out{};
    for_each_field<T>([&](std::string_view, auto pointer) {
      using Field = std::remove_cvref_t<decltype(out.*pointer)>;
      out.*pointer = parse<Field>(f);
    });
    return out;
  } else if constexpr (StreamableEnum<T>) {
    using Wire = enum_wire_t<T>;
    return static_cast<T>(Wire::parse(f).value());
  } else if constexpr (std::is_same_v<T, ruvo::Bytes>) {
    return parse_bytes(f);
  } else if constexpr (is_vector<T>::value) {
    using Element = typename T::value_type;
    const std::uint32_t count = parse_uint32(f).value();
    constexpr std::size_t element_size = min_wire_size<Element>() == 0 ? 1 : min_wire_size<Element>();
    if (count > f.remaining_size() / element_size) throw ruvo::AssertionFailure();
    T out;
    // Room for all elements at once spares the copies of stepwise growth; it
    // stays within the input's own size, so a count the data does not back
    // (elements far larger in memory than on the wire) cannot reserve much.
    out.reserve(std::min<std::size_t>(count, f.remaining_size() / sizeof(Element) + 1));
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(parse<Element>(f));
    return out;
  } else if constexpr (is_tuple<T>::value) {
    return detail::parse_tuple_elements<T>(f, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (std::is_same_v<T, std::string>) {
    return parse_str(f);
  } else {
    static_assert(detail::dependent_false<T>, "Type does not have parse");
  }
}

// Writes one value of T; the writer is chosen from T at compile time, in the
// order: optional, bytes, a type's own stream (sized types, records), a byte
// form (native types), list, tuple, str, bool.
template <class T>
void stream(const T& item, ByteWriter& f) {
  if constexpr (is_optional<T>::value) {
    if (!item) {
      f.write_byte(0);
    } else {
      f.write_byte(1);
      stream(*item, f);
    }
  } else if constexpr (std::is_same_v<T, ruvo::Bytes>) {
    stream_bytes(item, f);
  } else if constexpr (HasStream<T>) {
    item.stream(f);
  } else if constexpr (Streamable<T>) {
    for_each_field<T>([&](std::string_view, auto pointer) { stream(item.*pointer, f); });
  } else if constexpr (ByteConvertible<T>) {
    const auto bytes = item.to_bytes();
    f.write(ruvo::ByteView(bytes));
  } else if constexpr (StreamableEnum<T>) {
    using Wire = enum_wire_t<T>;
    Wire(static_cast<std::underlying_type_t<T>>(item)).stream(f);
  } else if constexpr (is_vector<T>::value) {
    write_uint32(f, qvrx_rs::uint32(item.size()));
    for (const auto& element : item) stream(element, f);
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&](const auto&... element) { (stream(element, f), ...); }, item);
  } else if constexpr (std::is_same_v<T, std::string>) {
    stream_str(item, f);
  } else if constexpr (std::is_same_v<T, bool>) {
    stream_bool(item, f);
  } else {
    static_assert(detail::dependent_false<T>, "can't stream this type");
  }
}

// The reader and writer of one field type, as plain function pointers (the
// choice is made at compile time; these name it for callers that keep them).
template <class T>
using ParseFunctionType = T (*)(ByteReader&);
template <class T>
using StreamFunctionType = void (*)(const T&, ByteWriter&);

template <class T>
constexpr ParseFunctionType<T> function_to_parse_one_item() {
  return &parse<T>;
}
template <class T>
constexpr StreamFunctionType<T> function_to_stream_one_item() {
  return &stream<T>;
}

// The binary form of a value.
template <class T>
ruvo::Bytes to_bytes(const T& value) {
  ByteWriter f;
  stream(value, f);
  return f.take();
}

// One value read from the whole blob; bytes left over fail with the
// message-less ruvo::AssertionFailure.
template <class T>
T from_bytes(ruvo::ByteView blob) {
  ByteReader f(blob);
  T out = parse<T>(f);
  if (!f.at_end()) throw ruvo::AssertionFailure();
  return out;
}

}  // namespace ruvo::util
