#pragma once
// Typed values <-> RLVM programs of the serialised-tree layer.
//
//   vedi_di::Program to_program(const T& value)
//   T from_program<T>(const vedi_di::Program& program)
//
// The mapping is chosen from T at compile time, in this order:
// - vedi_di::Program: the value itself;
// - integers (built-in, sized, mpz): the shortest big-endian two's-complement
//   atom, 0 as nil; text: its UTF-8 bytes; byte strings (plain and sized):
//   their bytes;
// - std::optional<T>: (nil . nil) for none, (1 . x) for a value;
// - std::vector<T>: the proper list of the items;
// - std::tuple<T1..Tn>: the proper list (x1 .. xn);
// - tuple_frugal<T1..Tn>: (x1 . (x2 . ( .. . xn))), no closing nil;
// - records (Boost.Describe, as RUVO_STREAMABLE declares them): see below;
// - any other type with to_bytes() (writing) / static from_bytes (reading):
//   one atom of that byte form (ruvo's own Program travels this way).
// Any other type, and std::variant (no unions besides optional), does not
// compile.
//
// Records. A field is key-based when it has a key (ZEDA_KEYS names one, or
// the record is ZEDA_KEYED_BY_NAME: every field keyed by its name unless
// ZEDA_KEYS says otherwise); location-based otherwise. The record is written
// as its location-based values in order followed by one entry (key . value)
// per key-based field whose value differs from its default, in declaration
// order, all one proper list; without key-based fields it is the plain list
// of its values, or, for a ZEDA_FRUGAL record, their frugal tuple. A field
// has a default when RUVO_STREAMABLE_DEFAULTS names it; the default is the
// member of the value-initialised record (computed once). A key-based field
// may travel as another storage type (ZEDA_ALT_SERDE). Records without any
// field do not compile.
//
// Reading accepts more than writing produces: any atom ends a list; entries
// are matched by key in any order, the last of repeated keys wins, unknown
// keys are ignored, a missing key gives the default, or fails. Reading a
// record whose key-based fields come before location-based ones does not
// compile (its values could not be told apart). Types that contain
// themselves (a record with a list of its own type) do not compile: reading
// one would recurse once per level of the input.
//
// Failures: EncodingError (a ruvo::ValueError) "expected atom", "expected
// pair", "wrong size program", "missing required field for NAME with key
// KEY"; ruvo::DecodeError for text that is not UTF-8; the sized types' range
// errors ("Value 300 does not fit into uint8", "bytes32 needs 32 bytes, got
// 3") and those of from_bytes and to_storage pass through. Nothing is kept
// between calls; any thread may call. Long lists are walked by loops, nesting
// of types recurses once per level of the declared type.

#include <gmpxx.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "base/type_traits.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "vedi_di/program.hpp"

namespace zeda {

using vedi_di::Program;

// A program that does not have the shape of the type it is read as, or a
// tuple value of the wrong size.
class EncodingError : public ruvo::ValueError {
 public:
  using ruvo::ValueError::ValueError;
};

// A tuple written without its closing nil: the last item's program is the
// final rest (one item: that item's program alone).
template <class... Ts>
struct tuple_frugal : std::tuple<Ts...> {
  static_assert(sizeof...(Ts) > 0, "a frugal tuple needs element types");
  using std::tuple<Ts...>::tuple;
  tuple_frugal() = default;
  tuple_frugal(std::tuple<Ts...> t) : std::tuple<Ts...>(std::move(t)) {}
  std::tuple<Ts...>& items() noexcept { return *this; }
  const std::tuple<Ts...>& items() const noexcept { return *this; }
};

// One explicit key of a record field.
struct FieldKey {
  std::string_view field;
  std::string_view key;
};

// A key-based field stored as another type: from_storage gives the stored
// value when writing, to_storage the field value when reading.
template <class Storage, class Field>
struct AltSerde {
  using storage_type = Storage;
  Storage (*from_storage)(const Field&);
  Field (*to_storage)(const Storage&);
};

}  // namespace zeda

// Declared at namespace scope beside the record (after RUVO_STREAMABLE):
//   ZEDA_KEYS(Type, {"field", "key"}, ...)   these fields are key-based
//   ZEDA_KEYED_BY_NAME(Type)                 every other field keyed by its name
//   ZEDA_FRUGAL(Type)                        location values as a frugal tuple
//   ZEDA_ALT_SERDE(Type, field, Storage, from_storage, to_storage)
#define ZEDA_KEYS(Type, ...)                                                        \
  [[maybe_unused]] inline constexpr auto zeda_field_keys(const Type*) noexcept {    \
    return std::to_array<::zeda::FieldKey>({__VA_ARGS__});                          \
  }
#define ZEDA_KEYED_BY_NAME(Type) \
  [[maybe_unused]] inline constexpr bool zeda_keyed_by_name(const Type*) noexcept { return true; }
#define ZEDA_FRUGAL(Type) \
  [[maybe_unused]] inline constexpr bool zeda_frugal(const Type*) noexcept { return true; }
#define ZEDA_ALT_SERDE(Type, field, Storage, from_storage, to_storage)                                  \
  [[maybe_unused]] inline auto zeda_alt_serde(const Type*,                                               \
                                              std::integral_constant<decltype(&Type::field), &Type::field>) { \
    return ::zeda::AltSerde<Storage, std::remove_cvref_t<decltype(std::declval<Type&>().field)>>{      \
        from_storage, to_storage};                                                                       \
  }

namespace zeda {

// ---- What a type is --------------------------------------------------------

namespace detail {
using quorvex::is_optional;
using quorvex::is_tuple;
using quorvex::is_vector;
template <class T>
struct is_frugal_tuple : std::false_type {};
template <class... Ts>
struct is_frugal_tuple<tuple_frugal<Ts...>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};
template <class T>
inline constexpr bool dependent_false = false;
}  // namespace detail

template <class T>
concept Integer = (std::integral<T> && !std::same_as<T, bool>) || qvrx_rs::SizedInteger<T> || std::same_as<T, mpz_class>;
template <class T>
concept ByteString = std::same_as<T, ruvo::Bytes> || qvrx_rs::is_sized_bytes_v<T>;
template <class T>
concept Record = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;
template <class T>
concept WritesBytes = requires(const T& t) {
  { t.to_bytes() } -> std::convertible_to<ruvo::ByteView>;
} || requires(const T& t) {
  { t.to_bytes() } -> std::same_as<ruvo::Bytes>;
};
template <class T>
concept ReadsBytes = requires(ruvo::ByteView v) {
  { T::from_bytes(v) } -> std::same_as<T>;
};

template <Record T>
using record_members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <Record T>
constexpr bool is_frugal_record() {
  if constexpr (requires { zeda_frugal(static_cast<const T*>(nullptr)); }) {
    return zeda_frugal(static_cast<const T*>(nullptr));
  } else {
    return false;
  }
}

// The key of a field, or none for a location-based field.
template <Record T>
constexpr std::optional<std::string_view> field_key(std::string_view field) {
  if constexpr (requires { zeda_field_keys(static_cast<const T*>(nullptr)); }) {
    for (const FieldKey& k : zeda_field_keys(static_cast<const T*>(nullptr))) {
      if (k.field == field) return k.key;
    }
  }
  if constexpr (requires { zeda_keyed_by_name(static_cast<const T*>(nullptr)); }) {
    if (zeda_keyed_by_name(static_cast<const T*>(nullptr))) return field;
  }
  return std::nullopt;
}

// Whether the field has a default (RUVO_STREAMABLE_DEFAULTS names it).
template <Record T>
constexpr bool field_has_default(std::string_view field) {
  if constexpr (requires { ruvo_streamable_defaults(static_cast<const T*>(nullptr)); }) {
    for (std::string_view d : ruvo_streamable_defaults(static_cast<const T*>(nullptr))) {
      if (d == field) return true;
    }
  }
  return false;
}

namespace detail {

template <Record T>
constexpr std::size_t key_based_count() {
  std::size_t n = 0;
  boost::mp11::mp_for_each<record_members<T>>([&](auto d) {
    if (field_key<T>(d.name)) ++n;
  });
  return n;
}

template <Record T>
constexpr bool location_after_key() {
  bool seen_key = false;
  bool bad = false;
  boost::mp11::mp_for_each<record_members<T>>([&](auto d) {
    if (field_key<T>(d.name))
      seen_key = true;
    else if (seen_key)
      bad = true;
  });
  return bad;
}

template <Record T, class D>
constexpr bool has_alt_serde() {
  return requires {
    zeda_alt_serde(static_cast<const T*>(nullptr), std::integral_constant<std::remove_cv_t<decltype(D::pointer)>, D::pointer>{});
  };
}

template <Record T, class D>
auto alt_serde() {
  return zeda_alt_serde(static_cast<const T*>(nullptr), std::integral_constant<std::remove_cv_t<decltype(D::pointer)>, D::pointer>{});
}

template <Record T, class D>
using field_type = std::remove_cvref_t<decltype(std::declval<const T&>().*D::pointer)>;

// Whether Target occurs inside T (below T itself), through optionals,
// lists, tuples and record fields; Seen are the types already entered.
template <class Target, class T, class... Seen>
constexpr bool occurs_in();

template <class Target, class Tuple, class... Seen>
struct occurs_in_elements;
template <class Target, template <class...> class Tuple, class... Es, class... Seen>
struct occurs_in_elements<Target, Tuple<Es...>, Seen...> {
  static constexpr bool value = (occurs_in<Target, Es, Seen...>() || ...);
};

template <class Target, class T, class... Seen>
constexpr bool occurs_in() {
  if constexpr (sizeof...(Seen) > 0 && std::is_same_v<T, Target>) {
    return true;
  } else if constexpr ((std::is_same_v<T, Seen> || ...)) {
    return false;
  } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
    if constexpr (std::is_same_v<T, ruvo::Bytes>) return false;
    else return occurs_in<Target, typename T::value_type, Seen..., T>();
  } else if constexpr (is_tuple<T>::value) {
    return occurs_in_elements<Target, T, Seen..., T>::value;
  } else if constexpr (is_frugal_tuple<T>::value) {
    return occurs_in_elements<Target, std::remove_cvref_t<decltype(std::declval<const T&>().items())>, Seen..., T>::value;
  } else if constexpr (Record<T>) {
    bool found = false;
    boost::mp11::mp_for_each<record_members<T>>([&](auto d) {
      using Field = std::remove_cvref_t<decltype(std::declval<const T&>().*decltype(d)::pointer)>;
      if (occurs_in<Target, Field, Seen..., T>()) found = true;
    });
    return found;
  } else {
    return false;
  }
}

// The value-initialised record whose members are the fields' defaults.
template <Record T>
const T& record_defaults() {
  static const T defaults{};
  return defaults;
}

// ---- Atoms, shared by both directions (rlvm_serde.cpp) ----

Program int_atom(std::int64_t v);
Program uint_atom(std::uint64_t v);
Program mpz_atom(const mpz_class& v);
Program bytes_atom(ruvo::ByteView v);
Program cons(const Program& first, const Program& rest);

ruvo::ByteView read_atom(const Program& p);  // "expected atom"
// A signed value of an atom of at most 8 bytes, or none for a longer one.
std::optional<std::int64_t> small_int(ruvo::ByteView atom) noexcept;
[[noreturn]] void throw_wrong_size();
[[noreturn]] void throw_expected_atom();
[[noreturn]] void throw_expected_pair();
[[noreturn]] void throw_missing_field(std::string_view field, std::string_view key);
[[noreturn]] void throw_int_range(const mpz_class& v, std::string_view type);
bool same_key(ruvo::ByteView atom, std::string_view key) noexcept;
// ruvo::DecodeError unless `bytes` are UTF-8.
void check_utf8(ruvo::ByteView bytes);

}  // namespace detail

// ---- Atom readers ----------------------------------------------------------

// The atom's bytes; a pair: EncodingError "expected atom".
ruvo::ByteView read_bytes(const Program& p);
// The atom as strict UTF-8 (ruvo::DecodeError otherwise).
std::string read_str(const Program& p);
// The atom as a signed big-endian number; nil and redundant leading bytes
// accepted.
mpz_class read_int(const Program& p);

// ---- Writing ---------------------------------------------------------------

template <class T>
Program to_program(const T& value);

namespace detail {

template <class T>
Program list_to_program(const T& items) {
  Program tail = Program::null();
  for (auto it = items.rbegin(); it != items.rend(); ++it) tail = cons(to_program(*it), tail);
  return tail;
}

template <class Tuple, std::size_t... I>
Program tuple_to_program(const Tuple& t, bool frugal, std::index_sequence<I...>) {
  std::array<Program, sizeof...(I)> items{to_program(std::get<I>(t))...};
  Program tail = frugal ? items.back() : cons(items.back(), Program::null());
  for (std::size_t i = items.size() - 1; i-- > 0;) tail = cons(items[i], tail);
  return tail;
}

template <Record T>
Program record_to_program(const T& value) {
  constexpr std::size_t keyed = key_based_count<T>();
  static_assert(boost::mp11::mp_size<record_members<T>>::value > 0, "a record without fields cannot be converted");
  static_assert(!occurs_in<T, T>(), "a type that contains itself is not supported");
  std::vector<Program> items;
  items.reserve(boost::mp11::mp_size<record_members<T>>::value);
  Program entries = Program::null();
  if constexpr (keyed > 0) {
    // Entries in declaration order; built from the end, so collect first.
    std::array<std::optional<Program>, keyed> entry_programs;
    std::size_t i = 0;
    boost::mp11::mp_for_each<record_members<T>>([&](auto d) {
      using D = decltype(d);
      constexpr auto key = field_key<T>(D::name);
      if constexpr (key.has_value()) {
        const auto& field = value.*D::pointer;
        if constexpr (field_has_default<T>(D::name)) {
          if (field == record_defaults<T>().*D::pointer) {
            ++i;
            return;
          }
        }
        Program v = [&] {
          if constexpr (has_alt_serde<T, D>())
            return to_program(alt_serde<T, D>().from_storage(field));
          else
            return to_program(field);
        }();
        entry_programs[i++] = cons(bytes_atom(ruvo::ByteView(reinterpret_cast<const std::uint8_t*>(key->data()), key->size())),
                                   v);
      }
    });
    for (std::size_t j = keyed; j-- > 0;) {
      if (entry_programs[j]) entries = cons(*entry_programs[j], entries);
    }
  }
  boost::mp11::mp_for_each<record_members<T>>([&](auto d) {
    using D = decltype(d);
    if constexpr (!field_key<T>(D::name).has_value()) items.push_back(to_program(value.*D::pointer));
  });
  Program tail = Program::null();
  if constexpr (keyed > 0) {
    tail = entries;
  } else if constexpr (is_frugal_record<T>()) {
    tail = items.back();
    items.pop_back();
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) tail = cons(*it, tail);
  return tail;
}

}  // namespace detail

// The program of `value` (see the top of this file).
template <class T>
Program to_program(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Program>) {
    return value;
  } else if constexpr (std::is_same_v<U, mpz_class>) {
    return detail::mpz_atom(value);
  } else if constexpr (qvrx_rs::SizedInteger<U>) {
    if constexpr (requires { value.value(); } && sizeof(U) <= 8) {
      if constexpr (std::is_signed_v<decltype(value.value())>)
        return detail::int_atom(static_cast<std::int64_t>(value.value()));
      else
        return detail::uint_atom(static_cast<std::uint64_t>(value.value()));
    } else {
      return detail::mpz_atom(qvrx_rs::to_mpz(value));
    }
  } else if constexpr (std::same_as<U, bool>) {
    return value ? Program::one() : Program::null();
  } else if constexpr (std::integral<U>) {
    if constexpr (std::is_signed_v<U>)
      return detail::int_atom(static_cast<std::int64_t>(value));
    else
      return detail::uint_atom(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return detail::bytes_atom(ruvo::ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  } else if constexpr (std::is_same_v<U, ruvo::Bytes>) {
    return detail::bytes_atom(value);
  } else if constexpr (qvrx_rs::is_sized_bytes_v<U>) {
    return detail::bytes_atom(ruvo::ByteView(value.data(), U::SIZE));
  } else if constexpr (detail::is_optional<U>::value) {
    return value ? detail::cons(Program::one(), to_program(*value)) : detail::cons(Program::null(), Program::null());
  } else if constexpr (detail::is_variant<U>::value) {
    static_assert(detail::dependent_false<U>, "No serialization support for Union types (besides Optional)");
  } else if constexpr (detail::is_vector<U>::value) {
    return detail::list_to_program(value);
  } else if constexpr (detail::is_frugal_tuple<U>::value) {
    return detail::tuple_to_program(value.items(), true, std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(value.items())>>>{});
  } else if constexpr (detail::is_tuple<U>::value) {
    static_assert(std::tuple_size_v<U> > 0, "a tuple needs element types");
    return detail::tuple_to_program(value, false, std::make_index_sequence<std::tuple_size_v<U>>{});
  } else if constexpr (Record<U>) {
    return detail::record_to_program(value);
  } else if constexpr (WritesBytes<U>) {
    const auto form = value.to_bytes();
    return detail::bytes_atom(ruvo::ByteView(form.data(), form.size()));
  } else {
    static_assert(detail::dependent_false<U>, "unable to handle type");
  }
}

// The converter of T, for callers that keep one.
template <class T>
auto to_program_for_type() {
  return [](const T& value) { return to_program(value); };
}

// ---- Reading ---------------------------------------------------------------
// The readers walk the nodes of the program (no program is made per node);
// the program handed in keeps them alive.

template <class T>
T from_node(const rlvm::NodePtr& n);

namespace detail {

inline ruvo::ByteView node_atom(const rlvm::NodePtr& n) {
  if (n->is_pair()) throw_expected_atom();
  return n->atom();
}
inline void need_pair(const rlvm::NodePtr& n) {
  if (!n->is_pair()) throw_expected_pair();
}

template <class T>
T int_from_node(const rlvm::NodePtr& n) {
  const ruvo::ByteView atom = node_atom(n);
  if constexpr (std::is_same_v<T, mpz_class>) {
    return Program::int_from_bytes(atom);
  } else {
    if (const auto small = small_int(atom)) {
      if constexpr (qvrx_rs::SizedInteger<T>) {
        return T(*small);
      } else {
        if (std::in_range<T>(*small)) return static_cast<T>(*small);
        throw_int_range(mpz_class(std::to_string(*small)), "int");
      }
    }
    const mpz_class v = Program::int_from_bytes(atom);
    if constexpr (qvrx_rs::SizedInteger<T>) {
      return T(v);
    } else {
      if constexpr (std::is_signed_v<T>) {
        if (v.fits_slong_p() && std::in_range<T>(v.get_si())) return static_cast<T>(v.get_si());
      } else {
        if (v.fits_ulong_p() && std::in_range<T>(v.get_ui())) return static_cast<T>(v.get_ui());
      }
      throw_int_range(v, "int");
    }
  }
}

// Elements before the first atom, at most `limit` + 1 of them counted.
inline std::size_t list_length_up_to(const rlvm::NodePtr& n, std::size_t limit) {
  std::size_t count = 0;
  for (const rlvm::NodePtr* at = &n; (*at)->is_pair() && count <= limit; at = &(*at)->rest()) ++count;
  return count;
}

template <class Tuple, std::size_t... I>
Tuple tuple_from_node(const rlvm::NodePtr& n, std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(I);
  // Sizes are compared before any element is read; a longer list is refused
  // after one element too many.
  if (list_length_up_to(n, count) != count) throw_wrong_size();
  std::array<const rlvm::NodePtr*, count> items;
  const rlvm::NodePtr* at = &n;
  for (std::size_t i = 0; i < count; ++i, at = &(*at)->rest()) items[i] = &(*at)->first();
  return Tuple{from_node<std::tuple_element_t<I, Tuple>>(*items[I])...};
}

template <class Tuple, std::size_t... I>
Tuple frugal_from_node(const rlvm::NodePtr& n, std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(I);
  const rlvm::NodePtr* at = &n;
  // Braced initialisation reads the items left to right, each before the
  // walk goes on.
  auto take = [&at](std::size_t i) -> const rlvm::NodePtr& {
    if (i + 1 == count) return *at;
    need_pair(*at);
    const rlvm::NodePtr& item = (*at)->first();
    at = &(*at)->rest();
    return item;
  };
  return Tuple{from_node<std::tuple_element_t<I, Tuple>>(take(I))...};
}

template <Record T, class D>
void read_field(T& out, const rlvm::NodePtr& n) {
  out.*D::pointer = from_node<field_type<T, D>>(n);
}

template <Record T>
T record_from_node(const rlvm::NodePtr& n) {
  static_assert(boost::mp11::mp_size<record_members<T>>::value > 0, "a record without fields cannot be read");
  static_assert(!location_after_key<T>(), "key-based field before location-based field");
  // Reading one would recurse once per level of the input's nesting.
  static_assert(!occurs_in<T, T>(), "a type that contains itself is not supported");
  constexpr std::size_t keyed = key_based_count<T>();
  constexpr std::size_t located = boost::mp11::mp_size<record_members<T>>::value - keyed;
  constexpr bool frugal = keyed > 0 || is_frugal_record<T>();
  T out = record_defaults<T>();
  if constexpr (!frugal) {
    if (list_length_up_to(n, located) != located) throw_wrong_size();
  }
  const rlvm::NodePtr* at = &n;
  std::size_t index = 0;
  boost::mp11::mp_for_each<record_members<T>>([&](auto d) {
    using D = decltype(d);
    if constexpr (!field_key<T>(D::name).has_value()) {
      ++index;
      if (frugal && keyed == 0 && index == located) {
        read_field<T, D>(out, *at);
        return;
      }
      need_pair(*at);
      read_field<T, D>(out, (*at)->first());
      at = &(*at)->rest();
    }
  });
  if constexpr (keyed > 0) {
    // *at is the entry list of (key . value) pairs; any atom ends it. Each
    // key-based field keeps the value of the last entry with its key.
    std::array<const rlvm::NodePtr*, keyed> values{};
    for (; (*at)->is_pair(); at = &(*at)->rest()) {
      const rlvm::NodePtr& entry = (*at)->first();
      need_pair(entry);
      const ruvo::ByteView key = node_atom(entry->first());
      check_utf8(key);  // keys are text
      std::size_t slot = 0;
      boost::mp11::mp_for_each<record_members<T>>([&](auto d) {
        using D = decltype(d);
        constexpr auto field = field_key<T>(D::name);
        if constexpr (field.has_value()) {
          if (same_key(key, *field)) values[slot] = &entry->rest();
          ++slot;
        }
      });
    }
    std::size_t slot = 0;
    boost::mp11::mp_for_each<record_members<T>>([&](auto d) {
      using D = decltype(d);
      constexpr auto key = field_key<T>(D::name);
      if constexpr (key.has_value()) {
        const rlvm::NodePtr* value = values[slot++];
        if (!value) {
          if (!field_has_default<T>(D::name)) throw_missing_field(D::name, *key);
          return;
        }
        if constexpr (has_alt_serde<T, D>()) {
          using Storage = typename decltype(alt_serde<T, D>())::storage_type;
          out.*D::pointer = alt_serde<T, D>().to_storage(from_node<Storage>(*value));
        } else {
          read_field<T, D>(out, *value);
        }
      }
    });
  }
  return out;
}

}  // namespace detail

// The value of type T that the tree at `n` holds (see the top of this file).
template <class T>
T from_node(const rlvm::NodePtr& n) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Program>) {
    return Program::wrap(n);
  } else if constexpr (std::same_as<U, bool>) {
    return Program::int_from_bytes(detail::node_atom(n)) != 0;
  } else if constexpr (Integer<U>) {
    return detail::int_from_node<U>(n);
  } else if constexpr (std::is_same_v<U, std::string>) {
    const ruvo::ByteView b = detail::node_atom(n);
    detail::check_utf8(b);
    return std::string(b.begin(), b.end());
  } else if constexpr (std::is_same_v<U, ruvo::Bytes>) {
    const ruvo::ByteView b = detail::node_atom(n);
    return ruvo::Bytes(b.begin(), b.end());
  } else if constexpr (qvrx_rs::is_sized_bytes_v<U>) {
    return U(detail::node_atom(n));
  } else if constexpr (detail::is_optional<U>::value) {
    detail::need_pair(n);
    if (n->first()->nullp()) return std::nullopt;
    return U(from_node<typename U::value_type>(n->rest()));
  } else if constexpr (detail::is_variant<U>::value) {
    static_assert(detail::dependent_false<U>, "No serialization support for Union types (besides Optional)");
  } else if constexpr (detail::is_vector<U>::value) {
    U out;
    for (const rlvm::NodePtr* at = &n; (*at)->is_pair(); at = &(*at)->rest())
      out.push_back(from_node<typename U::value_type>((*at)->first()));
    return out;
  } else if constexpr (detail::is_frugal_tuple<U>::value) {
    using Base = std::remove_cvref_t<decltype(std::declval<const U&>().items())>;
    return U(detail::frugal_from_node<Base>(n, std::make_index_sequence<std::tuple_size_v<Base>>{}));
  } else if constexpr (detail::is_tuple<U>::value) {
    static_assert(std::tuple_size_v<U> > 0, "a tuple needs element types");
    return detail::tuple_from_node<U>(n, std::make_index_sequence<std::tuple_size_v<U>>{});
  } else if constexpr (Record<U>) {
    return detail::record_from_node<U>(n);
  } else if constexpr (ReadsBytes<U>) {
    return U::from_bytes(detail::node_atom(n));
  } else {
    static_assert(detail::dependent_false<U>, "unable to handle type");
  }
}

// The value of type T that `p` holds.
template <class T>
T from_program(const Program& p) {
  return from_node<T>(p.node());
}

// The reader of T, for callers that keep one.
template <class T>
auto from_program_for_type() {
  return [](const Program& p) { return from_program<T>(p); };
}

}  // namespace zeda
