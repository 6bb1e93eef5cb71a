#pragma once
// The RLVM tree hash with per-node caches: an atom hashes to
// SHA-256(atom_prefix || atom), a pair to SHA-256(pair_prefix || hash(first)
// || hash(rest)). The hash of a puzzle is its puzzle hash: these values are
// fixed for good.
//
// sha256_treehash walks with explicit stacks (any depth). A node that offers
// its hash (Node::cached_tree_hash) is not walked, and counts one cache hit;
// every hash the walk computes is offered back to its node
// (Node::store_tree_hash), so hashing a subtree again costs one look-up. On a
// node kind that keeps no hash, a subtree shared by several parents is hashed
// once per place it appears.
//
// A Treehasher never changes after it is made; its cache-hit counter is
// atomic. Any thread.
// rlvm has functions of the same names over the same node type, which
// argument lookup also finds: call these qualified (vedi_di::...).

#include <atomic>
#include <cstdint>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"
#include "rlvm/node.hpp"

namespace vedi_di {

using rlvm::Node;
using rlvm::NodePtr;
using TreeHash = crypto::Sha256Digest;

inline const ruvo::Bytes RUVO_TREE_HASH_ATOM_PREFIX{0x01};
inline const ruvo::Bytes RUVO_TREE_HASH_PAIR_PREFIX{0x02};

class Treehasher {
 public:
  Treehasher(ruvo::Bytes atom_prefix, ruvo::Bytes pair_prefix);
  Treehasher(const Treehasher&) = delete;
  Treehasher& operator=(const Treehasher&) = delete;

  // SHA-256 of atom_prefix || atom (any length, empty too).
  TreeHash shatree_atom(ruvo::ByteView atom) const noexcept;
  // SHA-256 of pair_prefix || left_hash || right_hash; lengths not checked.
  TreeHash shatree_pair(ruvo::ByteView left_hash, ruvo::ByteView right_hash) const noexcept;
  // The tree hash of `tree` (non-null); the root's own hash when it offers one.
  TreeHash sha256_treehash(const NodePtr& tree) const;

  const ruvo::Bytes& atom_prefix() const noexcept { return atom_prefix_; }
  const ruvo::Bytes& pair_prefix() const noexcept { return pair_prefix_; }
  // Nodes whose hash was taken from the node instead of computed, over the
  // hasher's whole life.
  std::uint64_t cache_hits() const noexcept { return cache_hits_.load(std::memory_order_relaxed); }

 private:
  ruvo::Bytes atom_prefix_;
  ruvo::Bytes pair_prefix_;
  bool standard_;  // prefixes 01 / 02: the shared fast digests serve
  mutable std::atomic<std::uint64_t> cache_hits_{0};
};

// The one hasher of the layer (prefixes 01 and 02), made at first use.
const Treehasher& RUVO_TREEHASHER();

inline TreeHash sha256_treehash(const NodePtr& tree) { return RUVO_TREEHASHER().sha256_treehash(tree); }
TreeHash shatree_atom(ruvo::ByteView atom) noexcept;
TreeHash shatree_pair(ruvo::ByteView left_hash, ruvo::ByteView right_hash) noexcept;

}  // namespace vedi_di
