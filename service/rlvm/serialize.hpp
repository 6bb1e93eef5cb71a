#pragma once
// The RLVM binary serialisation: a pair is FF then its first and rest; nil is
// 80; a one-byte atom 00..7F is that byte; any other atom is a size prefix
// (1 to 5 bytes written, 1 to 7 read; the count of leading one bits of the
// first byte is the prefix length) and then its bytes. No back-references.
// Writer and readers keep explicit stacks, so trees of any depth are handled.
//
// Failures: ruvo::ValueError "bad encoding" (input cut short), "blob too
// large" (a declared atom size of 0x400000000 or more), "sexp too long ..."
// (an atom or a whole tree over the writer's limits). The in-memory readers
// check a declared size against the bytes that remain before allocating.
// Functions are pure over their arguments; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "rlvm/node.hpp"

namespace rlvm {

inline constexpr std::uint8_t MAX_SINGLE_BYTE = 0x7F;
inline constexpr std::uint8_t CONS_BOX_MARKER = 0xFF;
// Atoms of this many bytes or more have no serialised form.
inline constexpr std::uint64_t MAX_ATOM_BYTES = 0x400000000ULL;
// The writer refuses trees whose serialised form would pass this size: a
// tree with shared subtrees can be tiny in memory and astronomically large
// when written out. 2 GiB is far beyond any program this system handles.
inline constexpr std::uint64_t DEFAULT_MAX_SERIALISED_BYTES = 1ULL << 31;

// The size prefix of an atom of `size` bytes (not for nil or a one-byte atom
// 00..7F, which have none): 1 to 5 bytes; "sexp too long" beyond 2^34 - 1.
ruvo::Bytes atom_size_prefix(std::uint64_t size);

// Reads the size of an atom whose prefix byte `b` (not 80, not 00..7F, not
// FF) was just read; the further prefix bytes are at `p`, which moves past
// them. "bad encoding" when they are cut short at `end`, "blob too large"
// from MAX_ATOM_BYTES on. The atom's bytes themselves are not checked.
std::uint64_t read_atom_size(std::uint8_t b, const std::uint8_t*& p, const std::uint8_t* end);

// Appends the serialised form of one atom.
void atom_to_stream(ruvo::ByteView atom, qvrx_rs::ByteWriter& f);

// Size of the serialised form of the tree, counted with shared subtrees
// counted once per use; "sexp too long <size>" once it passes `limit`.
std::uint64_t serialised_length(const NodePtr& tree, std::uint64_t limit = DEFAULT_MAX_SERIALISED_BYTES);

// Writes the tree. The size limit is checked before anything is written, so
// a refused tree leaves `f` unchanged.
void sexp_to_stream(const NodePtr& tree, qvrx_rs::ByteWriter& f,
                    std::uint64_t limit = DEFAULT_MAX_SERIALISED_BYTES);
ruvo::Bytes sexp_to_bytes(const NodePtr& tree, std::uint64_t limit = DEFAULT_MAX_SERIALISED_BYTES);

// Reads one tree from `f` and leaves the reader just after it. Atoms are
// copied out of the reader's memory (short ones are shared small nodes).
NodePtr sexp_from_stream(qvrx_rs::ByteReader& f);

// Reads one tree from the start of `blob` without copying atoms: larger
// atoms are slices of `blob`, which they keep alive. `consumed` receives the
// tree's length in bytes.
NodePtr sexp_from_shared_bytes(const std::shared_ptr<const ruvo::Bytes>& blob, std::size_t* consumed = nullptr);

// The exact bytes of the next tree in `f` (prefixes as they came), building
// no nodes; the reader is left just after them.
ruvo::Bytes sexp_buffer_from_stream(qvrx_rs::ByteReader& f);

// Length of the next serialised tree at the start of `bytes`, as read by
// sexp_buffer_from_stream; the same failures.
std::size_t serialised_tree_length(ruvo::ByteView bytes);

}  // namespace rlvm
