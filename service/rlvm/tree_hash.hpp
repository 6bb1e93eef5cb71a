#pragma once
// The tree hash of RLVM values: an atom A hashes to SHA-256(01 || A), a pair
// (F . R) to SHA-256(02 || hash(F) || hash(R)). The tree hash of a puzzle is
// its puzzle hash, so these values are fixed for good.
//
// Walks keep their own stacks (any depth), and a subtree shared by several
// parents is hashed once per call, so trees with heavy sharing cost their
// distinct nodes only. Pure functions; any thread.

#include <set>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"
#include "rlvm/node.hpp"

namespace rlvm {

using TreeHash = crypto::Sha256Digest;

TreeHash shatree_atom_digest(ruvo::ByteView atom) noexcept;
TreeHash shatree_pair_digest(const TreeHash& left, const TreeHash& right) noexcept;

// The tree hash of `tree`. An atom whose bytes are in `precalculated` is
// taken to be the hash of a subtree already hashed and stands for itself
// (wherever it appears: the caller picks the set); only atoms of 32 bytes can
// match.
TreeHash sha256_treehash(const NodePtr& tree);
TreeHash sha256_treehash(const NodePtr& tree, const std::set<TreeHash>& precalculated);

// The tree hash of the tree serialised at the start of `serialised`, read
// straight from the bytes (no nodes are built). The same failures as the
// reader; bytes after the tree are ignored.
TreeHash tree_hash_from_serialised(ruvo::ByteView serialised);

}  // namespace rlvm
