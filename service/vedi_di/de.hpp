#pragma once
// A serialised RLVM blob as a flat node table: one triple per node, in
// pre-order (the root is 0, a pair's first is the next index), and on request
// the tree hash of every node, computed in the same walk. A light scan before
// the walk counts the nodes, so the table is allocated once. Nothing is built
// as objects; RLVMTree reads values out of the blob through the table.
//
// The standard format without back-references: FF opens a pair (first, then
// rest); 80 is nil; 00..7F an atom of that byte; any other first byte a size
// prefix whose leading one bits give its length (1 to 7 bytes; FE is a 7-byte
// prefix), then the bytes. Longer prefixes than needed are accepted and kept
// as written. The only bound on a size is the end of the blob, checked before
// any use of it.
//
// Bytes after the root's serialisation are ignored: the root's `end` says
// how many the tree took.
// Failures (ruvo::ValueError): "bad encoding" when a node is expected at or
// past the end (empty blob, a pair cut short); "end of stream" when an atom's
// prefix or bytes run past the end. Pure function; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"
#include "rlvm/serialize.hpp"

namespace vedi_di {

using rlvm::CONS_BOX_MARKER;
using rlvm::MAX_SINGLE_BYTE;

// start: offset of the node's first byte; end: one past its last byte;
// third: for an atom the length of its size prefix (0 for a lone byte 00..7F,
// 1 for 80 and the one-byte prefixes), for a pair the index of its rest.
// A node is a pair exactly when blob[start] is FF; an atom's bytes are
// blob[start + third, end).
struct Triple {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t third = 0;
  friend bool operator==(const Triple&, const Triple&) = default;
};

struct NodeTable {
  std::vector<Triple> triples;
  // One hash per triple, at the same index; none unless asked for.
  std::optional<std::vector<crypto::Sha256Digest>> tree_hashes;
};

// Reads the tree whose first byte is at `cursor` (offsets in the table are
// offsets in `blob`).
NodeTable deserialize_as_tuples(ruvo::ByteView blob, std::size_t cursor, bool calculate_tree_hash);

}  // namespace vedi_di
