#pragma once
// The RLVM serialisation of any tree (any Node kind), written as a lazy
// sequence of chunks, and read back from a stream through the caller's node
// makers. Both directions keep explicit stacks (any depth).
//
// Writing: a pair is FF, then its first, then its rest; nil is 80; a one-byte
// atom 00..7F is that byte; any other atom is its shortest size prefix (1 to 5
// bytes) and then its bytes. A node that offers its serialised bytes
// (Node::cached_serialisation, the root included) is written as those bytes
// whole, as they are, and not walked. Nothing is written into the nodes.
// An atom of 0x400000000 bytes or more fails with ruvo::ValueError "blob too
// long (an atom of N bytes)"; the chunk iterator has handed out the chunks
// before it already.
//
// Reading: exactly one tree; the reader is left just after it, and what
// follows stays unread. ruvo::ValueError "bad encoding" when the stream ends
// inside the tree, "blob too large" for a declared size of 0x400000000 or
// more; a declared size is checked against the bytes that remain before
// anything is allocated.
// Pure functions over their arguments; any thread.
// rlvm has functions of the same names over the same node type, which
// argument lookup also finds: call these qualified (vedi_di::...).

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "rlvm/node.hpp"
#include "rlvm/serialize.hpp"
#include "vedi_di/casts.hpp"

namespace vedi_di {

using rlvm::CONS_BOX_MARKER;
using rlvm::MAX_ATOM_BYTES;
using rlvm::MAX_SINGLE_BYTE;

// The size prefix of an atom of `size` bytes (not nil, not a lone byte
// 00..7F): 0x80|size below 0x40, then 2, 3, 4 or 5 bytes.
ruvo::Bytes size_blob_for_blob(std::uint64_t size);

// The chunks of one tree's serialisation, made as they are asked for:
// making the iterator visits nothing. A chunk stays valid while the tree
// lives, except a size prefix, which is valid until the next call. The tree
// is kept alive by the iterator.
class ByteIterator {
 public:
  explicit ByteIterator(NodePtr sexp);
  // The next chunk; none once the tree is written.
  std::optional<ruvo::ByteView> next();

 private:
  NodePtr root_;
  bool started_ = false;
  std::vector<const Node*> pending_;
  std::optional<ruvo::ByteView> atom_after_prefix_;
  ruvo::Bytes prefix_;
};

inline ByteIterator sexp_to_byte_iterator(NodePtr sexp) { return ByteIterator(std::move(sexp)); }

using rlvm::DEFAULT_MAX_SERIALISED_BYTES;

// The size of the serialised form, a shared subtree sized once however
// often it occurs; ruvo::ValueError "sexp too long (over <limit> bytes)" once
// the total passes `limit` (a tree that shares subtrees may be small in
// memory and astronomically large written out), and the atom failure above.
std::uint64_t serialised_length(const NodePtr& sexp, std::uint64_t limit = DEFAULT_MAX_SERIALISED_BYTES);

// Both size the tree first (serialised_length, its failures), so a refused
// tree writes nothing; then one write per chunk.
void sexp_to_stream(const NodePtr& sexp, qvrx_rs::ByteWriter& f, std::uint64_t limit = DEFAULT_MAX_SERIALISED_BYTES);
ruvo::Bytes sexp_to_bytes(const NodePtr& sexp, std::uint64_t limit = DEFAULT_MAX_SERIALISED_BYTES);

// Atoms are made by `new_atom_f` as they are read (pre-order); a pair by
// `new_pair_f`(first, rest) once both are complete (post-order). The atom
// bytes handed to the maker live in the reader's buffer.
NodePtr sexp_from_stream(qvrx_rs::ByteReader& f, const PairMaker& new_pair_f, const AtomMaker& new_atom_f);

}  // namespace vedi_di
