#pragma once
// TypeTree: builds a value of kind T (a converter, say) for any type
// descriptor from three things the caller owns and the tree only refers to:
// a map of ready values keyed by (origin, arguments), which is also the memo
// the tree writes every value it builds into; a map of builders keyed by
// origin, only read; and a fallback for what neither covers. Builders and the
// fallback get (origin, arguments, the tree) and call the tree again for the
// argument types.
//
// A call resolves t as: (1) a non-empty entry under its key is returned;
// (2) else the origin's builder is called and its result stored under the
// key (even an empty one) and returned; (3) else the fallback's non-empty
// result is stored and returned; (4) else ruvo::ValueError "unable to handle
// type " + t's text. A plain type is keyed (itself, none); a generic alias
// (its origin, its arguments), empty arguments counting as none. A value is
// stored only after its builder returned. A type whose building asks for
// itself again fails with ruvo::ValueError "recursive type " + its text
// instead of recursing without end. Errors of builders pass through and
// leave nothing stored. T must test empty by conversion to bool (functions,
// pointers, optionals). One thread per tree and map at a time.

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_kinds.hpp"
#include "ruvo_base/meta/typing.hpp"

namespace ruvo_base::meta {

using ArgsType = std::optional<std::vector<TypeDesc>>;

struct OriginArgsType {
  TypeDesc origin;
  ArgsType args;
  friend bool operator==(const OriginArgsType&, const OriginArgsType&) = default;
};

struct OriginArgsHash {
  std::size_t operator()(const OriginArgsType& k) const noexcept {
    std::size_t seed = k.origin.hash();
    if (k.args) {
      for (const TypeDesc& a : *k.args) seed ^= a.hash() + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
      seed ^= k.args->size() + 1;
    }
    return seed;
  }
};

template <class T>
class TypeTree;

template <class T>
using SimpleTypeLookup = std::unordered_map<OriginArgsType, T, OriginArgsHash>;
template <class T>
using Builder = std::function<T(const TypeDesc& origin, const ArgsType& args, TypeTree<T>& tree)>;
template <class T>
using CompoundLookup = std::unordered_map<TypeDesc, Builder<T>>;
template <class T>
using OtherHandler = Builder<T>;

template <class T>
class TypeTree {
 public:
  // The three objects must outlive the tree.
  TypeTree(SimpleTypeLookup<T>& simple_type_lookup, const CompoundLookup<T>& compound_lookup,
           const OtherHandler<T>& other_handler)
      : simple_type_lookup(simple_type_lookup), compound_lookup(compound_lookup), other_handler(other_handler) {}
  TypeTree(const TypeTree&) = delete;
  TypeTree& operator=(const TypeTree&) = delete;

  T operator()(const TypeDesc& t) {
    OriginArgsType key = t.is_generic() ? OriginArgsType{*t.origin(), t.args()->empty() ? ArgsType{} : t.args()}
                                        : OriginArgsType{t, std::nullopt};
    if (const auto found = simple_type_lookup.find(key); found != simple_type_lookup.end() && found->second)
      return found->second;
    if (!building_.insert(key).second) throw ruvo::ValueError("recursive type " + t.text());
    struct Done {
      std::unordered_set<OriginArgsType, OriginArgsHash>& set;
      const OriginArgsType& key;
      ~Done() { set.erase(key); }
    } done{building_, key};
    if (const auto builder = compound_lookup.find(key.origin); builder != compound_lookup.end() && builder->second) {
      T value = builder->second(key.origin, key.args, *this);
      simple_type_lookup.insert_or_assign(key, value);
      return value;
    }
    T value = other_handler ? other_handler(key.origin, key.args, *this) : T{};
    if (!value) throw ruvo::ValueError("unable to handle type " + t.text());
    simple_type_lookup.insert_or_assign(key, value);
    return value;
  }

  SimpleTypeLookup<T>& simple_type_lookup;
  const CompoundLookup<T>& compound_lookup;
  const OtherHandler<T>& other_handler;

 private:
  std::unordered_set<OriginArgsType, OriginArgsHash> building_;
};

}  // namespace ruvo_base::meta
