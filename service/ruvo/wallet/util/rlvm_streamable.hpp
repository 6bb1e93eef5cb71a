#pragma once
// Records that travel as RLVM programs: their RLVM form, its bytes and its
// hex text, and translation layers that swap a record for another record
// type on the way out and back on the way in.
//
// A record is declared with RUVO_RLVM_STREAMABLE(Type, fields...) in place
// of RUVO_STREAMABLE: it is an ordinary streamable record (its binary and
// JSON forms and its hash do not change) whose every field is keyed by its
// name in the RLVM form, unless ZEDA_KEYS(Type, {"field", "key"}) gives it
// another key. Tuple fields do not compile ("@rlvm_streamable does not
// support tuples"). The RLVM form is then one list of (key . value) pairs,
// one per field that differs from its default (zeda/rlvm_serde.hpp); its
// JSON form is the lower-case hex of its serialisation, without "0x".
//
// A translation layer is handed to each call that uses it and affects that
// call only: nothing here keeps state, and any thread may call. It applies
// to the outermost value only (nested records are translated by the
// mapping's own functions).
//
// Failures: ruvo::RuntimeError "Malformed TranslationLayer" when a layer maps
// the looked-up type more than once; ruvo::ValueError for hex text that is
// not hex (a "0x" prefix included: "non-hexadecimal number found in
// fromhex() arg at position 1"), for a blob that is not one whole tree ("bad
// encoding", "unexpected bytes after the program: N"); zeda::EncodingError
// for a program of the wrong shape; the record JSON reader's errors
// (ParameterMissingError, ConversionError, ...); the mapping functions'.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "ruvo/util/streamable.hpp"
#include "rlvm/node.hpp"
#include "vedi_di/program.hpp"
#include "zeda/rlvm_serde.hpp"

namespace ruvo::wallet::util {

namespace detail {
template <class T>
constexpr bool has_tuple_field() {
  bool found = false;
  boost::mp11::mp_for_each<ruvo::util::record_members<T>>([&](auto d) {
    using Field = std::remove_cvref_t<decltype(std::declval<const T&>().*decltype(d)::pointer)>;
    if (ruvo::util::is_type_Tuple<Field>) found = true;
  });
  return found;
}
}  // namespace detail

}  // namespace ruvo::wallet::util

#define RUVO_RLVM_STREAMABLE(Type, ...)                                                            \
  RUVO_STREAMABLE(Type, __VA_ARGS__)                                                               \
  ZEDA_KEYED_BY_NAME(Type)                                                                         \
  [[maybe_unused]] inline constexpr bool ruvo_rlvm_streamable(const Type*) noexcept { return true; } \
  static_assert(!::ruvo::wallet::util::detail::has_tuple_field<Type>(), "@rlvm_streamable does not support tuples");

namespace ruvo::wallet::util {

// A record declared with RUVO_RLVM_STREAMABLE (or derived from one).
template <class T>
concept is_rlvm_streamable_type = ruvo::util::Streamable<T> && requires {
  { ruvo_rlvm_streamable(static_cast<const T*>(nullptr)) } -> std::same_as<bool>;
};

template <class T>
constexpr bool is_rlvm_streamable(const T&) {
  return is_rlvm_streamable_type<T>;
}

// An optional, a tuple or a list type.
template <class T>
inline constexpr bool is_compound_type =
    ruvo::util::is_type_SpecificOptional<T> || ruvo::util::is_type_Tuple<T> || ruvo::util::is_type_List<T>;

// One record type and the type that travels in its place, with the two
// conversions. The conversions are kept with the codec of the travelling
// type, so the layer can be applied without knowing it.
struct TranslationLayerMapping {
  std::type_index from_type;
  std::type_index to_type;
  // The program of the translated value; `from` is a From.
  std::function<vedi_di::Program(const void* from)> serialize_function;
  // Reads a To from the tree and stores its translation into `*out`, a From.
  std::function<void(const rlvm::NodePtr& tree, void* out)> deserialize_function;
};

// The mapping of From to To through `to` (on the way out) and `from` (on the
// way in).
template <class From, class To>
TranslationLayerMapping make_translation_mapping(To (*to)(const From&), From (*from)(const To&)) {
  return TranslationLayerMapping{
      typeid(From), typeid(To),
      [to](const void* value) { return zeda::to_program(to(*static_cast<const From*>(value))); },
      [from](const rlvm::NodePtr& tree, void* out) { *static_cast<From*>(out) = from(zeda::from_node<To>(tree)); }};
}

// An immutable list of mappings, checked only when a type is looked up.
struct TranslationLayer {
  std::vector<TranslationLayerMapping> type_mappings;

  // The one mapping whose from_type is exactly `type` (a derived type does
  // not match its base), none, or "Malformed TranslationLayer".
  const TranslationLayerMapping* get_mapping(std::type_index type) const;
};

// ---- Writing ---------------------------------------------------------------

// The value's RLVM form, through the layer's mapping for its type when there
// is one.
template <class T>
vedi_di::Program program_serialize_rlvm_streamable(const T& value, const TranslationLayer* layer = nullptr) {
  if (layer) {
    if (const TranslationLayerMapping* mapping = layer->get_mapping(typeid(T)))
      return mapping->serialize_function(&value);
  }
  return zeda::to_program(value);
}

template <class T>
ruvo::Bytes byte_serialize_rlvm_streamable(const T& value, const TranslationLayer* layer = nullptr) {
  return program_serialize_rlvm_streamable(value, layer).to_bytes();
}

// Lower-case hex, no prefix.
std::string hex_of(ruvo::ByteView bytes);

// The JSON walk in which every rlvm-streamable value becomes the hex text of
// its RLVM form (through the layer), wherever it stands.
struct RlvmJsonStep {
  const TranslationLayer* layer = nullptr;

  template <class T>
  ruvo::util::JsonValue operator()(const T& value) const {
    using U = std::remove_cvref_t<T>;
    if constexpr (is_rlvm_streamable_type<U>) {
      return ruvo::util::JsonValue(hex_of(byte_serialize_rlvm_streamable(value, layer)));
    } else if constexpr (ruvo::util::is_optional<U>::value) {
      if (!value) return ruvo::util::JsonValue(nullptr);
      return (*this)(*value);
    } else {
      return ruvo::util::recurse_jsonify(value, *this);
    }
  }
};

// A rlvm-streamable value gives its hex text, any other value its JSON form
// with the rlvm-streamable values inside it as hex texts.
template <class T>
ruvo::util::JsonValue json_serialize_with_rlvm_streamable(const T& value, const TranslationLayer* layer = nullptr) {
  return RlvmJsonStep{layer}(value);
}

// ---- Reading ---------------------------------------------------------------

// A T from the RLVM tree at `tree`; with a layer mapping T, the tree is read
// as the mapping's travelling type and translated back.
template <class T>
T tree_deserialize_rlvm_streamable(const rlvm::NodePtr& tree, const TranslationLayer* layer = nullptr) {
  if (layer) {
    if (const TranslationLayerMapping* mapping = layer->get_mapping(typeid(T))) {
      T out{};
      mapping->deserialize_function(tree, &out);
      return out;
    }
  }
  return zeda::from_node<T>(tree);
}

// A T from its RLVM form, given as either program type (vedi_di's or ruvo's
// own Program); both are read through their nodes.
template <class T, class P>
  requires requires(const P& p) {
    { p.node() } -> std::convertible_to<const rlvm::NodePtr&>;
  }
T program_deserialize_rlvm_streamable(const P& program, const TranslationLayer* layer = nullptr) {
  return tree_deserialize_rlvm_streamable<T>(program.node(), layer);
}

// The one tree that `blob` holds, read at once into plain nodes; bytes after
// it are refused.
rlvm::NodePtr tree_of_blob(ruvo::ByteView blob);
// Hex text: two digits per byte, either case, white space between byte
// pairs skipped; no prefix.
ruvo::Bytes decode_hex(std::string_view text);

template <class T>
T byte_deserialize_rlvm_streamable(ruvo::ByteView blob, const TranslationLayer* layer = nullptr) {
  return tree_deserialize_rlvm_streamable<T>(tree_of_blob(blob), layer);
}

template <class T>
T json_deserialize_with_rlvm_streamable(const nlohmann::json& json, const TranslationLayer* layer = nullptr);
template <class T>
T json_deserialize_with_rlvm_streamable(const nlohmann::ordered_json& json, const TranslationLayer* layer = nullptr);

// The JSON read in which a rlvm-streamable record, wherever it stands, may be
// hex text (read through the layer) or a map of its fields.
struct RlvmJsonParser {
  const TranslationLayer* layer = nullptr;

  template <class R, class Json>
  R operator()(std::type_identity<R>, const Json& item) const {
    if constexpr (is_rlvm_streamable_type<R>) {
      if (item.is_string()) return json_deserialize_with_rlvm_streamable<R>(item, layer);
    }
    if constexpr (ruvo::util::Streamable<R>) {
      return ruvo::util::streamable_from_dict<R>(item, *this);
    } else {
      return R::from_json_dict(nlohmann::json(item));
    }
  }
};

namespace detail {
template <class T, class Json>
T json_deserialize(const Json& json, const TranslationLayer* layer) {
  if (json.is_string()) {
    const ruvo::Bytes blob = decode_hex(json.template get_ref<const std::string&>());
    return byte_deserialize_rlvm_streamable<T>(blob, layer);
  }
  return ruvo::util::streamable_from_dict<T>(json, RlvmJsonParser{layer});
}
}  // namespace detail

// Hex text at the top is read through the layer; a map is read field by
// field, its rlvm-streamable fields (at any depth) given as hex text or maps.
template <class T>
T json_deserialize_with_rlvm_streamable(const nlohmann::json& json, const TranslationLayer* layer) {
  return detail::json_deserialize<T>(json, layer);
}
template <class T>
T json_deserialize_with_rlvm_streamable(const nlohmann::ordered_json& json, const TranslationLayer* layer) {
  return detail::json_deserialize<T>(json, layer);
}

}  // namespace ruvo::wallet::util
