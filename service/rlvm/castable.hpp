#pragma once
// Castable: a host value that converts to a RLVM tree (to_sexp_type), and the
// shape in which as_native reads a tree back. Kinds, tested in this order:
// - a node, or any value type offering node() (SExp, Program): taken as is;
// - a tuple: two items make a pair; any other count fails;
// - a list: a nil-terminated chain of pairs;
// - bytes (plain or sized): that atom; text: its UTF-8 bytes;
// - an integer (bool, built-in, sized, mpz): int_to_bytes of its value, so a
//   uint64 1 is the one-byte atom 01;
// - none: nil;
// - anything with a byte form (to_bytes(): public keys, records): those bytes;
// - a float has none: converting it fails.
// Conversion failures: ruvo::ValueError "can't cast tuple of size N", "can't
// cast float (1.5) to bytes". Values of any depth are converted, compared and
// destroyed without recursion; copying a value recurses once per level, so
// pass deep values by reference or move them.

#include <gmpxx.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "rlvm/casts.hpp"
#include "rlvm/node.hpp"

namespace rlvm {

class Castable;

template <class T>
concept HasNode = requires(const T& t) {
  { t.node() } -> std::convertible_to<NodePtr>;
};

template <class T>
concept HasByteForm = !HasNode<T> && !qvrx_rs::SizedInteger<T> && requires(const T& t) {
  { t.to_bytes() } -> std::ranges::contiguous_range;
};

class Castable {
 public:
  enum class Kind { none, node, bytes, text, integer, floating, list, tuple };

  Castable() noexcept = default;
  Castable(std::nullopt_t) noexcept {}
  Castable(std::nullptr_t) noexcept {}
  Castable(NodePtr node) : kind_(Kind::node), node_(std::move(node)) {}
  template <HasNode T>
  Castable(const T& value) : Castable(NodePtr(value.node())) {}
  Castable(ruvo::Bytes bytes) : kind_(Kind::bytes), bytes_(std::move(bytes)) {}
  Castable(ruvo::ByteView bytes) : kind_(Kind::bytes), bytes_(bytes.begin(), bytes.end()) {}
  template <HasByteForm T>
  Castable(const T& value) : kind_(Kind::bytes) {
    const auto form = value.to_bytes();
    bytes_.assign(std::ranges::begin(form), std::ranges::end(form));
  }
  Castable(const char* text) : kind_(Kind::text), text_(text) {}
  Castable(std::string text) : kind_(Kind::text), text_(std::move(text)) {}
  Castable(std::string_view text) : kind_(Kind::text), text_(text) {}
  Castable(bool value) : kind_(Kind::integer), integer_(value ? 1 : 0) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Castable(T value) : kind_(Kind::integer) {
    if constexpr (std::is_signed_v<T>)
      integer_ = mpz_from_int64(static_cast<std::int64_t>(value));
    else
      integer_ = mpz_from_uint64(static_cast<std::uint64_t>(value));
  }
  Castable(mpz_class value) : kind_(Kind::integer), integer_(std::move(value)) {}
  template <qvrx_rs::SizedInteger T>
  Castable(const T& value) : kind_(Kind::integer), integer_(qvrx_rs::to_mpz(value)) {}
  Castable(double value) : kind_(Kind::floating), floating_(value) {}

  static Castable list(std::vector<Castable> items);
  static Castable tuple(std::vector<Castable> items);

  Castable(const Castable&);
  Castable(Castable&&) noexcept;
  Castable& operator=(const Castable&);
  Castable& operator=(Castable&&) noexcept;
  ~Castable();

  Kind kind() const noexcept { return kind_; }
  const NodePtr& node() const noexcept { return node_; }
  const ruvo::Bytes& bytes() const noexcept { return bytes_; }
  const std::string& text() const noexcept { return text_; }
  const mpz_class& integer() const noexcept { return integer_; }
  double floating() const noexcept { return floating_; }
  const std::vector<Castable>& items() const noexcept { return items_; }

  // Structural equality of host values (as_native results in tests).
  friend bool operator==(const Castable& a, const Castable& b);
  // A short text form for messages and test output (Python-like reprs).
  std::string repr() const;

 private:
  Kind kind_ = Kind::none;
  NodePtr node_;
  ruvo::Bytes bytes_;
  std::string text_;
  mpz_class integer_;
  double floating_ = 0;
  std::vector<Castable> items_;
};

inline Castable list(std::vector<Castable> items) { return Castable::list(std::move(items)); }
inline Castable tuple(Castable first, Castable rest) {
  std::vector<Castable> items;
  items.reserve(2);
  items.push_back(std::move(first));
  items.push_back(std::move(rest));
  return Castable::tuple(std::move(items));
}

// The tree of a host value (a node is returned as it is).
NodePtr to_sexp_type(const Castable& value);
// The bytes of one atom-kind host value (bytes, text, integer, none, byte
// form); "can't cast ..." otherwise.
ruvo::Bytes convert_atom_to_bytes(const Castable& value);
// The host form of a tree: an atom gives its bytes (nil: empty bytes); a
// nil-terminated chain a list; a chain ending in another atom nested
// two-item tuples.
Castable as_native(const NodePtr& tree);

}  // namespace rlvm
