#pragma once
// The tree node of every RLVM value: an atom (a byte string of any length; the
// empty one is nil) or a pair of two nodes (first, rest). This is the one node
// interface of the system: the plain nodes made here, values read from the
// binary form and the nodes of other layers (a lazily read tree, an
// evaluator's results) all derive from Node, so any code that walks a tree
// takes any of them.
//
// Contract of a Node:
// - It never changes once it is built; trees share subtrees freely, and a
//   node may sit in many trees at once. Any thread may read any node.
// - Lifetime is by reference count (NodePtr). Dropping the last reference to
//   a tree frees it without recursion, whatever its depth.
// - Nodes compare by identity; structural equality belongs to SExp.
// - A node kind may keep its serialised bytes or its tree hash at hand; the
//   writers and hashers use them when offered (cached_serialisation,
//   cached_tree_hash) and must get the same results as from the tree itself.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"

namespace rlvm {

class Node;

// Shared, counted reference to a node. Null only when default-made or moved
// from; every node handed out by this library is non-null.
class NodePtr {
 public:
  NodePtr() noexcept = default;
  // Takes one reference to `node` (which may be null).
  explicit NodePtr(Node* node) noexcept;
  NodePtr(const NodePtr& other) noexcept;
  NodePtr(NodePtr&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  NodePtr& operator=(const NodePtr& other) noexcept;
  NodePtr& operator=(NodePtr&& other) noexcept;
  ~NodePtr() { reset(); }

  void reset() noexcept;
  Node* get() const noexcept { return node_; }
  Node& operator*() const noexcept { return *node_; }
  Node* operator->() const noexcept { return node_; }
  explicit operator bool() const noexcept { return node_ != nullptr; }
  friend bool operator==(const NodePtr& a, const NodePtr& b) noexcept { return a.node_ == b.node_; }

 private:
  friend class Node;
  Node* node_ = nullptr;
};

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  virtual bool is_pair() const noexcept = 0;
  bool is_atom() const noexcept { return !is_pair(); }
  // The atom's bytes; valid while the node lives. Empty for a pair (test
  // is_pair first: nil is an empty atom too).
  virtual ruvo::ByteView atom() const noexcept = 0;
  // The children of a pair; must not be called on an atom.
  virtual const NodePtr& first() const noexcept = 0;
  virtual const NodePtr& rest() const noexcept = 0;

  bool nullp() const noexcept { return is_atom() && atom().empty(); }

  // Optional caches of a node kind: the node's serialised bytes (a node read
  // from a blob may keep a size prefix longer than needed, as it was written),
  // and its tree hash. Absent by default.
  virtual std::optional<ruvo::ByteView> cached_serialisation() const noexcept { return std::nullopt; }
  virtual const crypto::Sha256Digest* cached_tree_hash() const noexcept { return nullptr; }
  // Offers `hash`, the node's tree hash as a walker just computed it, to a
  // node kind that keeps one; the first value kept stays (it cannot differ).
  // Answers whether the node kept it, or already had one. Safe from any
  // thread: a kind that keeps hashes publishes them once.
  virtual bool store_tree_hash(const crypto::Sha256Digest& hash) const noexcept {
    (void)hash;
    return false;
  }

  // Number of references held now (a hint: other threads may change it).
  std::uint32_t use_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

 protected:
  Node() noexcept = default;
  // Called once, just before the node is deleted: hands each child whose
  // last reference the node held to `dying` (use drop_child), leaving the
  // node's child references empty. This is what keeps freeing iterative.
  virtual void release_children(std::vector<Node*>& dying) noexcept { (void)dying; }
  static void drop_child(NodePtr& child, std::vector<Node*>& dying) noexcept;

 private:
  friend class NodePtr;
  static void destroy(Node* node) noexcept;
  mutable std::atomic<std::uint32_t> refs_{0};
};

// The plain pair node.
class PairNode final : public Node {
 public:
  PairNode(NodePtr first, NodePtr rest) noexcept : first_(std::move(first)), rest_(std::move(rest)) {}
  bool is_pair() const noexcept override { return true; }
  ruvo::ByteView atom() const noexcept override { return {}; }
  const NodePtr& first() const noexcept override { return first_; }
  const NodePtr& rest() const noexcept override { return rest_; }

 private:
  void release_children(std::vector<Node*>& dying) noexcept override;
  NodePtr first_;
  NodePtr rest_;
};

// The plain atom node: either owns its bytes, or is a slice of a buffer it
// shares with other atoms (a deserialised blob).
class AtomNode final : public Node {
 public:
  explicit AtomNode(ruvo::Bytes bytes) noexcept;
  // A slice [data, data + size) of memory that `owner` keeps alive.
  AtomNode(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}
  bool is_pair() const noexcept override { return false; }
  ruvo::ByteView atom() const noexcept override { return {data_, size_}; }
  const NodePtr& first() const noexcept override;
  const NodePtr& rest() const noexcept override;

 private:
  ruvo::Bytes bytes_;
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_;
  std::size_t size_;
};

// Builders. make_atom copies the bytes; nil and the 256 one-byte atoms are
// shared process-wide nodes (no allocation), so two atoms made from equal
// short byte strings may be the same node. new_atom always makes a new node.
NodePtr make_atom(ruvo::ByteView bytes);
NodePtr make_atom(ruvo::Bytes&& bytes);
NodePtr new_atom(ruvo::ByteView bytes);
NodePtr make_pair(NodePtr first, NodePtr rest);
// The shared nil node and one-byte atom nodes.
const NodePtr& nil_node() noexcept;
const NodePtr& byte_atom_node(std::uint8_t b) noexcept;

}  // namespace rlvm
