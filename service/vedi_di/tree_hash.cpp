#include "vedi_di/tree_hash.hpp"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "rlvm/tree_hash.hpp"

namespace vedi_di {

Treehasher::Treehasher(ruvo::Bytes atom_prefix, ruvo::Bytes pair_prefix)
    : atom_prefix_(std::move(atom_prefix)),
      pair_prefix_(std::move(pair_prefix)),
      standard_(atom_prefix_ == RUVO_TREE_HASH_ATOM_PREFIX && pair_prefix_ == RUVO_TREE_HASH_PAIR_PREFIX) {}

TreeHash Treehasher::shatree_atom(ruvo::ByteView atom) const noexcept {
  if (standard_) return rlvm::shatree_atom_digest(atom);
  crypto::Sha256 h;
  h.update(atom_prefix_).update(atom);
  return h.finish();
}

TreeHash Treehasher::shatree_pair(ruvo::ByteView left_hash, ruvo::ByteView right_hash) const noexcept {
  if (standard_ && left_hash.size() == 32 && right_hash.size() == 32) {
    TreeHash left, right;
    std::memcpy(left.data(), left_hash.data(), 32);
    std::memcpy(right.data(), right_hash.data(), 32);
    return rlvm::shatree_pair_digest(left, right);
  }
  crypto::Sha256 h;
  h.update(pair_prefix_).update(left_hash).update(right_hash);
  return h.finish();
}

TreeHash Treehasher::sha256_treehash(const NodePtr& tree) const {
  // Expanding a pair pushes it, then its first and its rest; the rest is
  // hashed first, so when the pair's turn comes its first's hash lies on
  // top of the hash stack and its rest's below.
  enum Op : std::uint8_t { HANDLE_OBJ, HANDLE_PAIR };
  std::vector<const Node*> obj_stack{tree.get()};
  std::vector<std::uint8_t> op_stack{HANDLE_OBJ};
  std::vector<TreeHash> hash_stack;
  // Hashes of shared pairs of a kind that keeps none (an evaluator's
  // results): each is hashed once, however often the tree holds it. Without
  // this a result that conses a value with itself costs 2^depth visits.
  std::unordered_map<const Node*, TreeHash> shared;
  std::uint64_t hits = 0;
  while (!op_stack.empty()) {
    const std::uint8_t op = op_stack.back();
    op_stack.pop_back();
    const Node* obj = obj_stack.back();
    obj_stack.pop_back();
    if (op == HANDLE_PAIR) {
      const TreeHash left = hash_stack.back();
      hash_stack.pop_back();
      TreeHash& slot = hash_stack.back();
      slot = shatree_pair(left, slot);
      if (!obj->store_tree_hash(slot) && obj->use_count() > 1) shared.emplace(obj, slot);
      continue;
    }
    if (const TreeHash* cached = obj->cached_tree_hash()) {
      ++hits;
      hash_stack.push_back(*cached);
      continue;
    }
    if (!shared.empty() && obj->use_count() > 1 && obj->is_pair()) {
      if (const auto it = shared.find(obj); it != shared.end()) {
        hash_stack.push_back(it->second);
        continue;
      }
    }
    if (obj->is_atom()) {
      hash_stack.push_back(shatree_atom(obj->atom()));
      obj->store_tree_hash(hash_stack.back());
      continue;
    }
    obj_stack.push_back(obj);
    obj_stack.push_back(obj->first().get());
    obj_stack.push_back(obj->rest().get());
    op_stack.push_back(HANDLE_PAIR);
    op_stack.push_back(HANDLE_OBJ);
    op_stack.push_back(HANDLE_OBJ);
  }
  if (hits) cache_hits_.fetch_add(hits, std::memory_order_relaxed);
  return hash_stack.back();
}

const Treehasher& RUVO_TREEHASHER() {
  static const Treehasher hasher(RUVO_TREE_HASH_ATOM_PREFIX, RUVO_TREE_HASH_PAIR_PREFIX);
  return hasher;
}

TreeHash shatree_atom(ruvo::ByteView atom) noexcept { return RUVO_TREEHASHER().shatree_atom(atom); }
TreeHash shatree_pair(ruvo::ByteView left_hash, ruvo::ByteView right_hash) noexcept {
  return RUVO_TREEHASHER().shatree_pair(left_hash, right_hash);
}

}  // namespace vedi_di
