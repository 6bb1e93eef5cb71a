#pragma once
// SExp: the RLVM value type, a thin view over one tree node (any Node kind).
// SExpBase<Derived> holds the operations; a derived value type (the program
// type) gets its own type back from every building and access operation
// (to, cons, first, rest, as_pair, the elements of as_iter).
//
// Values never change; copying one copies a reference. Failures:
// - first / rest of an atom, as_iter over a chain that ends in a non-nil
//   atom: EvalError "first of non-cons" / "rest of non-cons" carrying the atom
//   (or the value);
// - as_int of a pair: ruvo::TypeError "Unable to convert a pair to an int";
// - to / cons of a host value that does not convert: Castable's ValueErrors.
// Equality is structural, walks without recursion and shortcuts identical
// nodes; a host value on the other side is converted first, and one that does
// not convert compares unequal.

#include <gmpxx.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "rlvm/castable.hpp"
#include "rlvm/casts.hpp"
#include "rlvm/eval_error.hpp"
#include "rlvm/node.hpp"
#include "rlvm/serialize.hpp"

namespace rlvm {

// Structural equality of two trees, iterative, identical nodes equal at once;
// std::bad_alloc when no memory is left for its stack.
bool tree_equal(const Node* a, const Node* b);
// Lower-case hex of the bytes.
std::string to_hex(ruvo::ByteView bytes);

template <class Derived>
class SExpBase {
 public:
  // Wraps `node` (non-null).
  explicit SExpBase(NodePtr node) noexcept : node_(std::move(node)) {}

  const NodePtr& node() const noexcept { return node_; }

  // The value itself when `v` wraps a node; else the converted host value.
  static Derived to(const Castable& v) {
    if (v.kind() == Castable::Kind::node) return Derived(v.node());
    return Derived(to_sexp_type(v));
  }
  static Derived null() { return Derived(nil_node()); }

  std::optional<std::pair<Derived, Derived>> as_pair() const {
    if (!node_->is_pair()) return std::nullopt;
    return std::pair<Derived, Derived>(Derived(node_->first()), Derived(node_->rest()));
  }
  std::optional<ruvo::ByteView> as_atom() const noexcept {
    if (node_->is_pair()) return std::nullopt;
    return node_->atom();
  }
  bool listp() const noexcept { return node_->is_pair(); }
  bool nullp() const noexcept { return node_->nullp(); }
  mpz_class as_int() const {
    if (node_->is_pair()) throw ruvo::TypeError("Unable to convert a pair to an int");
    return int_from_bytes(node_->atom());
  }
  ruvo::Bytes as_bin() const { return sexp_to_bytes(node_); }

  Derived cons(const Castable& right) const { return Derived::to(tuple(Castable(node_), right)); }
  Derived first() const {
    if (!node_->is_pair()) throw EvalError("first of non-cons", node_);
    return Derived(node_->first());
  }
  Derived rest() const {
    if (!node_->is_pair()) throw EvalError("rest of non-cons", node_);
    return Derived(node_->rest());
  }

  // The lazy walk of a list: first of each pair along the rests, up to nil.
  class Iterator {
   public:
    using value_type = Derived;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(NodePtr at) : at_(std::move(at)) {}
    Derived operator*() const {
      if (!at_->is_pair()) throw EvalError("first of non-cons", at_);
      return Derived(at_->first());
    }
    Iterator& operator++() {
      if (!at_->is_pair()) throw EvalError("first of non-cons", at_);
      at_ = NodePtr(at_->rest());
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) noexcept { return it.at_->nullp(); }

   private:
    NodePtr at_;
  };
  struct Range {
    NodePtr start;
    Iterator begin() const { return Iterator(start); }
    std::default_sentinel_t end() const noexcept { return {}; }
  };
  Range as_iter() const { return Range{node_}; }
  // All elements at once (the same failures as as_iter).
  std::vector<Derived> as_list() const {
    std::vector<Derived> out;
    for (Derived item : as_iter()) out.push_back(std::move(item));
    return out;
  }

  std::size_t list_len() const noexcept {
    std::size_t count = 0;
    for (const Node* at = node_.get(); at->is_pair(); at = at->rest().get()) ++count;
    return count;
  }

  Castable as_native() const { return rlvm::as_native(node_); }

  // Lower-case hex of the serialised form; the debug form is "Name(hex)".
  std::string str() const { return to_hex(as_bin()); }
  std::string repr() const { return std::string(Derived::NAME) + "(" + str() + ")"; }

  // Not noexcept: the walk keeps a stack as deep as the trees, and a hostile
  // tree may leave no memory for it; that must be an error, not the end.
  friend bool operator==(const Derived& a, const Derived& b) {
    return tree_equal(a.node().get(), b.node().get());
  }
  friend bool operator==(const Derived& a, const Castable& b) {
    try {
      const Derived other = Derived::to(b);
      return tree_equal(a.node().get(), other.node().get());
    } catch (const ruvo::ValueError&) {
      return false;
    }
  }

 protected:
  NodePtr node_;
};

class SExp : public SExpBase<SExp> {
 public:
  static constexpr std::string_view NAME = "SExp";
  using SExpBase::SExpBase;

  // The class constants: nil (also false) and true (the atom 01).
  static const SExp& false_();
  static const SExp& null_value() { return false_(); }
  static const SExp& true_();
};

// The package's conversion entry: SExp::to.
inline SExp to_sexp_f(const Castable& v) { return SExp::to(v); }

// Version text of the package.
inline constexpr std::string_view VERSION = "unknown";

}  // namespace rlvm
