/*
 * Gives access to the constants record by field name. The field list macro is expanded twice here,
 * once into a map of getters and setters and once into the list of names. get_field and replace
 * look a name up in the map and call its accessor, which converts between the field's own type and
 * ConstantValue. Both tables are built on first use and then only read.
 */
#include "ruvo/types/consensus_constants.hpp"

#include <functional>
#include <map>

#include "base/error_kinds.hpp"

namespace ruvo::types {

namespace {

// Reading and writing one field by name.
struct FieldAccess {
  std::function<ConstantValue(const ConsensusConstants&)> get;
  std::function<void(ConsensusConstants&, const ConstantValue&)> set;
};

template <class T>
ConstantValue read_value(const T& value) {
  // Decided at compile time per field type: sized bytes become Bytes, and other types are widened
  // to mpz_class.
  if constexpr (qvrx_rs::is_sized_bytes_v<T>)
    return value.to_bytes();
  else
    return qvrx_rs::to_mpz(value);
}

// Inverse of read_value. The variant must hold the kind the field takes, or a TypeError names the
// field; the length or range check is left to T's constructor.
template <class T>
T convert(std::string_view name, const ConstantValue& value) {
  if constexpr (qvrx_rs::is_sized_bytes_v<T>) {
    if (const auto* bytes = std::get_if<ruvo::Bytes>(&value)) return T(*bytes);
    throw ruvo::TypeError("field " + std::string(name) + " takes bytes, not an integer");
  } else {
    if (const auto* number = std::get_if<mpz_class>(&value)) return T(*number);
    throw ruvo::TypeError("field " + std::string(name) + " takes an integer, not bytes");
  }
}

const std::map<std::string_view, FieldAccess>& access_table() {
  static const std::map<std::string_view, FieldAccess> table = [] {
    std::map<std::string_view, FieldAccess> out;
// The keys are views of string literals, which live as long as the program, so the map can store
// them without copying.
#define RUVO_CONSENSUS_CONSTANTS_ACCESS(type, name)                                                         \
  out.emplace(#name, FieldAccess{[](const ConsensusConstants& c) { return read_value(c.name); },           \
                                 [](ConsensusConstants& c, const ConstantValue& v) { c.name = convert<type>(#name, v); }});
    RUVO_CONSENSUS_CONSTANTS_FIELDS(RUVO_CONSENSUS_CONSTANTS_ACCESS)
#undef RUVO_CONSENSUS_CONSTANTS_ACCESS
    return out;
  }();
  return table;
}

}  // namespace

// Kept apart from the access table because the map sorts its keys, while this list keeps
// declaration order.
const std::vector<std::string_view>& consensus_constants_field_names() {
  static const std::vector<std::string_view> names = {
#define RUVO_CONSENSUS_CONSTANTS_NAME(type, name) #name,
      RUVO_CONSENSUS_CONSTANTS_FIELDS(RUVO_CONSENSUS_CONSTANTS_NAME)
#undef RUVO_CONSENSUS_CONSTANTS_NAME
  };
  return names;
}

bool has_field(std::string_view name) { return access_table().count(name) != 0; }

ConstantValue get_field(const ConsensusConstants& constants, std::string_view name) {
  const auto it = access_table().find(name);
  if (it == access_table().end())
    throw ruvo::AttributeError("'ConsensusConstants' object has no attribute '" + std::string(name) + "'");
  return it->second.get(constants);
}

ConsensusConstants replace(const ConsensusConstants& constants, const std::vector<ConstantChange>& changes) {
  // Changes go into a copy, so a throw partway through leaves the caller's record as it was. They
  // apply in order, and if a name occurs twice the later value wins.
  ConsensusConstants out = constants;
  for (const ConstantChange& change : changes) {
    const auto it = access_table().find(change.name);
    if (it == access_table().end())
      throw ruvo::TypeError("ConsensusConstants has no field named '" + change.name + "'");
    it->second.set(out, change.value);
  }
  return out;
}

}  // namespace ruvo::types
