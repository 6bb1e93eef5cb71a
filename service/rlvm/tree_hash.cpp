#include "rlvm/tree_hash.hpp"

#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/error_kinds.hpp"
#include "rlvm/node_access.hpp"
#include "rlvm/serialize.hpp"

namespace rlvm {

namespace {

// Hashes of nil and of the 256 one-byte atoms: most atoms of a program.
struct SmallAtomHashes {
  TreeHash nil;
  std::array<TreeHash, 256> bytes;
  SmallAtomHashes() {
    const std::uint8_t one = 1;
    nil = crypto::sha256(&one, 1);
    for (int b = 0; b < 256; ++b) {
      const std::uint8_t in[2] = {1, static_cast<std::uint8_t>(b)};
      bytes[b] = crypto::sha256(in, 2);
    }
  }
};

const SmallAtomHashes& small_hashes() {
  static const SmallAtomHashes table;
  return table;
}

bool in_set(ruvo::ByteView atom, const std::set<TreeHash>* precalculated) {
  if (!precalculated || precalculated->empty() || atom.size() != 32) return false;
  TreeHash key;
  std::memcpy(key.data(), atom.data(), 32);
  return precalculated->count(key) != 0;
}

TreeHash atom_hash(ruvo::ByteView atom, const std::set<TreeHash>* precalculated) {
  if (in_set(atom, precalculated)) {
    TreeHash h;
    std::memcpy(h.data(), atom.data(), 32);
    return h;
  }
  return shatree_atom_digest(atom);
}

// The message of a pair, 02 || left || right, kept padded to its two blocks
// so that each pair costs two copies and one call of the block function.
class PairMessage {
 public:
  PairMessage() noexcept {
    block_[0] = 2;
    block_[65] = 0x80;
    block_[126] = (65 * 8) >> 8;
    block_[127] = (65 * 8) & 0xff;
  }
  TreeHash digest(const TreeHash& left, const TreeHash& right) noexcept {
    std::memcpy(block_ + 1, left.data(), 32);
    std::memcpy(block_ + 33, right.data(), 32);
    return crypto::sha256_padded(block_, 2);
  }

 private:
  std::uint8_t block_[128] = {};
};

// A pending step of the walk: a node pointer (nodes are 8-byte aligned)
// with two tag bits. EXPANDED: the node's children are hashed, the pair is
// next. SMALL_FIRST: its first child is nil or a one-byte atom, whose hash
// comes from the table when the pair is finished rather than waiting on the
// hash stack; a long list of small atoms then costs 8 bytes of stack a pair.
using Frame = std::uintptr_t;
constexpr Frame EXPANDED = 1;
constexpr Frame SMALL_FIRST = 2;

Frame frame_of(const Node* node, Frame tags = 0) noexcept { return reinterpret_cast<Frame>(node) | tags; }
const Node* node_of(Frame frame) noexcept { return reinterpret_cast<const Node*>(frame & ~(EXPANDED | SMALL_FIRST)); }

const TreeHash& small_atom_hash(ruvo::ByteView atom) noexcept {
  return atom.empty() ? small_hashes().nil : small_hashes().bytes[atom[0]];
}

// The walk's two stacks. A long list needs stacks of megabytes; kept per
// thread between calls, they cost no fresh pages each time. Larger ones than
// this are given back after the call.
struct Scratch {
  static constexpr std::size_t KEPT_BYTES = 4u << 20;
  std::vector<Frame> todo;
  std::vector<TreeHash> hashes;
  bool in_use = false;
  void trim() {
    if (todo.capacity() * sizeof(Frame) > KEPT_BYTES) std::vector<Frame>().swap(todo);
    if (hashes.capacity() * sizeof(TreeHash) > KEPT_BYTES) std::vector<TreeHash>().swap(hashes);
  }
};

TreeHash hash_walk(const NodePtr& tree, const std::set<TreeHash>* precalculated, std::vector<Frame>& todo,
                   std::vector<TreeHash>& hashes);

TreeHash hash_tree(const NodePtr& tree, const std::set<TreeHash>* precalculated) {
  thread_local Scratch scratch;
  if (scratch.in_use) {
    // A node kind that hashes itself from inside a walk: fresh stacks.
    std::vector<Frame> todo;
    std::vector<TreeHash> hashes;
    return hash_walk(tree, precalculated, todo, hashes);
  }
  scratch.in_use = true;
  struct Release {
    Scratch& s;
    ~Release() {
      s.todo.clear();
      s.hashes.clear();
      s.trim();
      s.in_use = false;
    }
  } release{scratch};
  return hash_walk(tree, precalculated, scratch.todo, scratch.hashes);
}

TreeHash hash_walk(const NodePtr& tree, const std::set<TreeHash>* precalculated, std::vector<Frame>& todo,
                   std::vector<TreeHash>& hashes) {
  namespace access = node_access;
  const bool substitutes = precalculated && !precalculated->empty();
  std::unordered_map<const Node*, TreeHash> memo;
  PairMessage message;
  static_assert(alignof(Node) >= 4);
  todo.push_back(frame_of(tree.get()));
  while (!todo.empty()) {
    const Frame frame = todo.back();
    todo.pop_back();
    const Node* node = node_of(frame);
    if (!(frame & EXPANDED)) {
      if (!access::is_pair(node)) {
        hashes.push_back(atom_hash(access::atom(node), precalculated));
        continue;
      }
      // A node kind's own hash is only valid without substitutions.
      if (!substitutes) {
        if (const TreeHash* cached = access::cached_tree_hash(node)) {
          hashes.push_back(*cached);
          continue;
        }
      }
      const bool shared = node->use_count() > 1;
      if (shared) {
        auto it = memo.find(node);
        if (it != memo.end()) {
          hashes.push_back(it->second);
          continue;
        }
      }
      const Node* first = access::first(node);
      const Node* rest = access::rest(node);
      const bool first_atom = !access::is_pair(first);
      if (first_atom && !access::is_pair(rest)) {
        // The common leaf pair: no frames at all.
        hashes.push_back(message.digest(atom_hash(access::atom(first), precalculated),
                                        atom_hash(access::atom(rest), precalculated)));
        if (shared) memo.emplace(node, hashes.back());
        continue;
      }
      if (first_atom) {
        const ruvo::ByteView atom = access::atom(first);
        // Only 32-byte atoms can stand for a substituted subtree.
        if (atom.size() <= 1) {
          todo.push_back(frame_of(node, EXPANDED | SMALL_FIRST));
        } else {
          // Its hash goes below the rest's, which the next frame computes.
          todo.push_back(frame_of(node, EXPANDED));
          hashes.push_back(atom_hash(atom, precalculated));
        }
        todo.push_back(frame_of(rest));
      } else {
        // The rest waits while the first subtree is hashed: time enough to
        // bring it into the cache.
        __builtin_prefetch(rest);
        todo.push_back(frame_of(node, EXPANDED));
        todo.push_back(frame_of(rest));
        todo.push_back(frame_of(first));
      }
      continue;
    }
    const TreeHash rest = hashes.back();
    if (frame & SMALL_FIRST) {
      hashes.back() = message.digest(small_atom_hash(access::atom(access::first(node))), rest);
    } else {
      hashes.pop_back();
      hashes.back() = message.digest(hashes.back(), rest);
    }
    if (node->use_count() > 1) memo.emplace(node, hashes.back());
  }
  return hashes.back();
}

}  // namespace

TreeHash shatree_atom_digest(ruvo::ByteView atom) noexcept {
  if (atom.empty()) return small_hashes().nil;
  if (atom.size() == 1) return small_hashes().bytes[atom[0]];
  if (atom.size() < 2 * crypto::SHA256_BLOCK_BYTES) {
    // One call of the one-shot form (a 32-byte atom is one block).
    std::uint8_t in[2 * crypto::SHA256_BLOCK_BYTES];
    in[0] = 1;
    std::memcpy(in + 1, atom.data(), atom.size());
    return crypto::sha256(in, atom.size() + 1);
  }
  crypto::Sha256 h;
  const std::uint8_t one = 1;
  h.update(&one, 1).update(atom);
  return h.finish();
}

TreeHash shatree_pair_digest(const TreeHash& left, const TreeHash& right) noexcept {
  PairMessage message;
  return message.digest(left, right);
}

TreeHash sha256_treehash(const NodePtr& tree) { return hash_tree(tree, nullptr); }

TreeHash sha256_treehash(const NodePtr& tree, const std::set<TreeHash>& precalculated) {
  return hash_tree(tree, &precalculated);
}

TreeHash tree_hash_from_serialised(ruvo::ByteView serialised) {
  // Each open pair waits for its two hashes; a pair is finished when the
  // second one arrives. `pending` counts the hashes each open pair still needs.
  const std::uint8_t* p = serialised.data();
  const std::uint8_t* const end = p + serialised.size();
  std::vector<std::uint8_t> pending;
  std::vector<TreeHash> hashes;
  PairMessage message;
  for (;;) {
    if (p == end) throw ruvo::ValueError("bad encoding");
    const std::uint8_t b = *p++;
    if (b == CONS_BOX_MARKER) {
      pending.push_back(2);
      continue;
    }
    if (b == 0x80) {
      hashes.push_back(small_hashes().nil);
    } else if (b <= MAX_SINGLE_BYTE) {
      hashes.push_back(small_hashes().bytes[b]);
    } else {
      const std::uint64_t size = read_atom_size(b, p, end);
      if (size > static_cast<std::uint64_t>(end - p)) throw ruvo::ValueError("bad encoding");
      hashes.push_back(shatree_atom_digest(ruvo::ByteView(p, static_cast<std::size_t>(size))));
      p += size;
    }
    // Close every pair that this hash completes.
    for (;;) {
      if (pending.empty()) return hashes.back();
      if (--pending.back() > 0) break;
      pending.pop_back();
      const TreeHash rest = hashes.back();
      hashes.pop_back();
      hashes.back() = message.digest(hashes.back(), rest);
    }
  }
}

}  // namespace rlvm
