#include "vedi_di/casts.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"

namespace vedi_di {

ruvo::Bytes to_atom_type(const Castable& value) {
  switch (value.kind()) {
    case Castable::Kind::none: throw ruvo::ValueError("can't cast NoneType (None) to bytes");
    case Castable::Kind::list:
      // rlvm's conversion takes the empty list for nil; here lists are never
      // atoms.
      throw ruvo::ValueError("can't cast list (" + value.repr() + ") to bytes");
    default: return rlvm::convert_atom_to_bytes(value);
  }
}

namespace {

// One entry of the values still to convert: a host value, or a node made
// already (the nil of a list waits here below the list's items).
struct Pending {
  const Castable* value;
  NodePtr node;
};

enum Op : std::uint8_t { CONVERT = 0, JOIN_TUPLE = 1, JOIN_LIST_CELL = 2 };

}  // namespace

NodePtr to_rlvm_object(const Castable& castable, const AtomMaker& to_atom_f, const PairMaker& to_pair_f) {
  std::vector<Pending> to_convert{{&castable, {}}};
  std::vector<NodePtr> did_convert;
  std::vector<std::uint8_t> ops{CONVERT};
  while (!ops.empty()) {
    const std::uint8_t op = ops.back();
    ops.pop_back();
    if (op != CONVERT) {
      // A tuple's left was converted last, so it lies on top; a list cell's
      // rest (the list after it) lies on top of its element.
      NodePtr top = std::move(did_convert.back());
      did_convert.pop_back();
      NodePtr below = std::move(did_convert.back());
      did_convert.back() = op == JOIN_TUPLE ? to_pair_f(std::move(top), std::move(below))
                                            : to_pair_f(std::move(below), std::move(top));
      continue;
    }
    Pending item = std::move(to_convert.back());
    to_convert.pop_back();
    if (!item.value) {
      did_convert.push_back(std::move(item.node));
      continue;
    }
    const Castable& v = *item.value;
    if (is_rlvm_storage(v)) {
      did_convert.push_back(v.node());
    } else if (v.kind() == Castable::Kind::tuple) {
      const auto& items = v.items();
      if (items.size() != 2) throw ruvo::ValueError("can't cast tuple of size " + std::to_string(items.size()));
      const Castable& left = items[0];
      const Castable& right = items[1];
      if (is_rlvm_storage(right) && is_rlvm_storage(left)) {
        did_convert.push_back(to_pair_f(left.node(), right.node()));
      } else {
        ops.push_back(JOIN_TUPLE);
        to_convert.push_back({&left, {}});
        ops.push_back(CONVERT);
        to_convert.push_back({&right, {}});
        ops.push_back(CONVERT);
      }
    } else if (v.kind() == Castable::Kind::list) {
      const auto& items = v.items();
      ops.insert(ops.end(), items.size(), JOIN_LIST_CELL);
      to_convert.push_back({nullptr, to_atom_f(NULL_BLOB)});
      ops.push_back(CONVERT);
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        to_convert.push_back({&*it, {}});
        ops.push_back(CONVERT);
      }
    } else {
      did_convert.push_back(to_atom_f(to_atom_type(v)));
    }
  }
  if (did_convert.size() != 1) throw ruvo::AssertionFailure();
  return std::move(did_convert.back());
}

}  // namespace vedi_di
