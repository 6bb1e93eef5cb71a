#pragma once
// Host values to RLVM trees, and the integer form of atoms.
//
// A host value is an rlvm::Castable. The ones that convert here: bytes,
// text (its UTF-8 bytes), integers (bool as 0 / 1), values with a byte form,
// lists of such values, tuples of exactly two, and tree nodes (any Node kind:
// a Program, a lazily read tree, an rlvm SExp), which are placed in the
// result as they are. Unlike rlvm's own conversion, none does not convert.
//
// The conversion makes no node itself: the caller's atom and pair makers
// build every node, in a fixed order (see to_rlvm_object). It keeps explicit
// stacks, so nesting depth is bounded by memory only. Pure functions; any
// thread, as far as the makers allow.

#include <functional>
#include <string>

#include "base/bytes.hpp"
#include "rlvm/castable.hpp"
#include "rlvm/casts.hpp"
#include "rlvm/node.hpp"

namespace vedi_di {

using rlvm::Castable;
using rlvm::Node;
using rlvm::NodePtr;

// The bytes of nil, which closes every list the conversion builds.
inline const ruvo::Bytes NULL_BLOB{};

// Signed big-endian two's complement, zero as the empty atom; reading takes
// any length (00 is 0, FF 80 is -128). The one integer form of the system.
using rlvm::int_from_bytes;
using rlvm::int_to_bytes;

using AtomMaker = std::function<NodePtr(ruvo::ByteView)>;
using PairMaker = std::function<NodePtr(NodePtr, NodePtr)>;

// Whether `value` is a tree node (taken as it is by the conversion).
inline bool is_rlvm_storage(const Castable& value) noexcept {
  return value.kind() == Castable::Kind::node && value.node();
}

// The atom bytes of one atom-kind value: bytes as they are, text as UTF-8,
// an integer by int_to_bytes, a byte form's bytes. Anything else (none, a
// float, a list, a tuple): ruvo::ValueError "can't cast <type> (<value>) to
// bytes", with the value's form cut short.
ruvo::Bytes to_atom_type(const Castable& value);

// The tree of `castable`. Order of the maker calls, which callers may rely
// on: a tuple (a, b) converts b before a, then makes their pair (a tuple of
// two nodes is paired at once); a list is taken apart by first making its
// nil (one to_atom_f(NULL_BLOB) per list, also an empty one), then converting
// its items first to last, then pairing them from the last back to the
// first; every other leaf is one to_atom_f call. A node found in the value
// is used as it is.
// Failures: ruvo::ValueError "can't cast tuple of size N" for a tuple of
// any other size, the to_atom_type error for a leaf that is no atom; the
// makers' errors pass through.
NodePtr to_rlvm_object(const Castable& castable, const AtomMaker& to_atom_f, const PairMaker& to_pair_f);

}  // namespace vedi_di
