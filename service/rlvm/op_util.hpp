#pragma once
// Helpers the operator groups share: walking an argument list, raising
// EvalError, building result atoms (counted against the run's memory
// ceiling) and the argument converters. Internal to the rlvm library.

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "rlvm/cost.hpp"
#include "rlvm/eval_error.hpp"
#include "rlvm/node.hpp"

namespace rlvm::ops {

// Node reads without a virtual call for the plain kinds (what readers and
// make_pair build); other kinds go through the interface.
inline bool is_pair(const Node* n) noexcept {
  switch (n->layout()) {
    case NodeLayout::plain_pair: return true;
    case NodeLayout::plain_atom: return false;
    default: return n->is_pair();
  }
}
inline const NodePtr& first(const Node* n) noexcept {
  return n->layout() == NodeLayout::plain_pair ? static_cast<const PairNode*>(n)->first() : n->first();
}
inline const NodePtr& rest(const Node* n) noexcept {
  return n->layout() == NodeLayout::plain_pair ? static_cast<const PairNode*>(n)->rest() : n->rest();
}
inline ruvo::ByteView atom(const Node* n) noexcept {
  return n->layout() == NodeLayout::plain_atom ? static_cast<const PlainAtom*>(n)->atom() : n->atom();
}
inline bool nullp(const Node* n) noexcept { return !is_pair(n) && atom(n).empty(); }

[[noreturn]] void raise(const std::string& message, const Node* value);
[[noreturn]] inline void raise(const std::string& message, const NodePtr& value) { throw EvalError(message, value); }

// Walks a list's elements up to nil; an end other than nil fails with
// "first of non-cons" carrying that atom when the walk reaches it.
class ArgWalker {
 public:
  explicit ArgWalker(const NodePtr& args) noexcept : at_(args.get()) {}
  // The next element, or null at the end.
  const Node* next() {
    if (!ops::is_pair(at_)) {
      if (ops::atom(at_).empty()) return nullptr;
      raise("first of non-cons", at_);
    }
    const Node* item = ops::first(at_).get();
    at_ = ops::rest(at_).get();
    return item;
  }

 private:
  const Node* at_;
};

// A NodePtr holding another reference to `node`.
inline NodePtr ref(const Node* node) noexcept { return NodePtr(const_cast<Node*>(node)); }

// Pairs along the chain of rests (whatever atom ends it).
inline std::size_t list_len(const Node* at) noexcept {
  std::size_t n = 0;
  for (; is_pair(at); at = rest(at).get()) ++n;
  return n;
}

// The atom of an integer in its shortest signed form.
NodePtr int_atom(const mpz_class& v);
NodePtr int_atom(std::int64_t v);
inline NodePtr bytes_atom(ruvo::ByteView bytes) { return counted_atom(bytes); }
const NodePtr& true_atom() noexcept;
inline const NodePtr& false_atom() noexcept { return nil_node(); }
inline const NodePtr& truth(bool value) noexcept { return value ? true_atom() : false_atom(); }

// (cost + MALLOC_COST_PER_BYTE * length of the atom, atom).
OpResult malloc_cost(Cost cost, NodePtr atom);

// "%s takes exactly %d argument%s".
std::string count_message(std::string_view op_name, std::size_t count);

struct IntArg {
  mpz_class value;
  std::size_t length;  // of the atom as written
};
// Every argument as an integer, then the count test.
std::vector<IntArg> args_as_int_list(std::string_view op_name, const NodePtr& args, std::size_t count);
// The atom of an element that must be an integer ("%s requires int args").
inline ruvo::ByteView int_arg(std::string_view op_name, const Node* item) {
  if (item->is_pair()) raise(std::string(op_name) + " requires int args", item);
  return item->atom();
}
// An index of at most 4 bytes ("%s requires int32 args ...").
std::int64_t int32_arg(std::string_view op_name, const Node* item);
// Every argument's truth (nil false, anything else true), then the count test.
std::vector<bool> args_as_bool_list(std::string_view op_name, const NodePtr& args, std::size_t count);

}  // namespace rlvm::ops
