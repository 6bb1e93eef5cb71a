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
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"

namespace rlvm {

class Node;

// How a node may be read without virtual calls: the plain kinds of this file
// say which they are; every other kind is `other` and is read through its
// virtual functions. Walks over big trees use it (see node_access.hpp).
enum class NodeLayout : std::uint8_t { other, plain_pair, plain_atom };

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
  friend class NodeArena;
  friend struct NodeInternals;
  struct Adopt {};
  // Takes over the one reference a node was made with.
  NodePtr(Node* node, Adopt) noexcept : node_(node) {}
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
  // The process-wide small atoms are never counted and report a large value.
  std::uint32_t use_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

  NodeLayout layout() const noexcept { return layout_; }

 protected:
  Node() noexcept = default;
  // Called once, just before the node is deleted: hands each child whose
  // last reference the node held to `dying` (use drop_child), leaving the
  // node's child references empty. This is what keeps freeing iterative.
  virtual void release_children(std::vector<Node*>& dying) noexcept { (void)dying; }
  static void drop_child(NodePtr& child, std::vector<Node*>& dying) noexcept;

 private:
  friend class NodePtr;
  friend class NodeArena;
  friend class PairNode;
  friend class PlainAtom;
  friend struct NodeInternals;
  // Where the node's memory lives, and so how it is freed.
  enum class Storage : std::uint8_t {
    heap,      // made by new; deleted
    arena,     // a slot of a NodeArena chunk; the chunk goes with its last node
    immortal,  // a process-wide constant; never counted, never freed
  };
  void add_ref() const noexcept {
    if (storage_ != Storage::immortal) refs_.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops one reference; true when it was the last. A holder of the only
  // reference needs no atomic step: nobody else can take a new one.
  bool drop_ref() const noexcept {
    if (storage_ == Storage::immortal) return false;
    return refs_.load(std::memory_order_acquire) == 1 || refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  static void destroy(Node* node) noexcept;
  mutable std::atomic<std::uint32_t> refs_{0};
  Storage storage_ = Storage::heap;
  NodeLayout layout_ = NodeLayout::other;
  std::uint16_t slot_ = 0;  // index in its arena chunk
};

inline NodePtr::NodePtr(Node* node) noexcept : node_(node) {
  if (node_) node_->add_ref();
}
inline NodePtr::NodePtr(const NodePtr& other) noexcept : node_(other.node_) {
  if (node_) node_->add_ref();
}
// Both assignments take the new node before dropping the old one: `other`
// may live inside the old node (p = p->rest()), and go with it.
inline NodePtr& NodePtr::operator=(const NodePtr& other) noexcept {
  Node* incoming = other.node_;
  if (incoming) incoming->add_ref();
  Node* old = std::exchange(node_, incoming);
  if (old && old->drop_ref()) Node::destroy(old);
  return *this;
}
inline NodePtr& NodePtr::operator=(NodePtr&& other) noexcept {
  if (this != &other) {
    Node* old = std::exchange(node_, std::exchange(other.node_, nullptr));
    if (old && old->drop_ref()) Node::destroy(old);
  }
  return *this;
}
inline void NodePtr::reset() noexcept {
  Node* node = std::exchange(node_, nullptr);
  if (node && node->drop_ref()) Node::destroy(node);
}

// The plain pair node.
class PairNode final : public Node {
 public:
  PairNode(NodePtr first, NodePtr rest) noexcept : first_(std::move(first)), rest_(std::move(rest)) {
    layout_ = NodeLayout::plain_pair;
  }
  bool is_pair() const noexcept override { return true; }
  ruvo::ByteView atom() const noexcept override { return {}; }
  const NodePtr& first() const noexcept override { return first_; }
  const NodePtr& rest() const noexcept override { return rest_; }

 private:
  friend class Node;       // frees plain pairs without virtual calls
  friend class NodeArena;  // fills the children of pairs it builds from the top
  void release_children(std::vector<Node*>& dying) noexcept override;
  NodePtr first_;
  NodePtr rest_;
};

// The plain atoms: bytes fixed at construction, read without virtual calls.
class PlainAtom : public Node {
 public:
  bool is_pair() const noexcept final { return false; }
  ruvo::ByteView atom() const noexcept final { return {data_, size_}; }
  const NodePtr& first() const noexcept final;
  const NodePtr& rest() const noexcept final;

 protected:
  PlainAtom(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {
    layout_ = NodeLayout::plain_atom;
  }
  const std::uint8_t* data_;
  std::size_t size_;
};

// The plain atom node: either owns its bytes, or is a slice of a buffer it
// shares with other atoms (a deserialised blob).
class AtomNode final : public PlainAtom {
 public:
  explicit AtomNode(ruvo::Bytes bytes) noexcept;
  // A slice [data, data + size) of memory that `owner` keeps alive.
  AtomNode(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
      : PlainAtom(data, size), owner_(std::move(owner)) {}

 private:
  ruvo::Bytes bytes_;
  std::shared_ptr<const void> owner_;
};

// Makes many nodes with few allocations, for readers that build whole trees:
// nodes go into chunks of one allocation each (32 bytes a node, growing
// chunks), and a chunk is freed when its last node dies. Nodes made here are
// ordinary nodes otherwise: counted, shared freely by any thread, and they
// outlive the arena. Atom slices point into memory that `owner` keeps alive;
// each chunk holds the owner once. One thread uses an arena at a time.
class NodeArena {
 public:
  explicit NodeArena(std::shared_ptr<const void> owner = {}) noexcept : owner_(std::move(owner)) {}
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena();

  NodePtr pair(NodePtr first, NodePtr rest) {
    void* slot = used_ < capacity_ ? next_slot_fast() : next_slot();
    Node* node = new (slot) PairNode(std::move(first), std::move(rest));
    return place(node);
  }
  // For readers that build a tree from the top: a new pair whose children
  // are still empty, and where they go. The reader fills each once before
  // it hands the tree out; a pair left with an empty child (a read that
  // failed) is freed like any other.
  struct OpenPair {
    NodePtr node;
    NodePtr* first;
    NodePtr* rest;
  };
  OpenPair open_pair() {
    void* slot = used_ < capacity_ ? next_slot_fast() : next_slot();
    auto* pair = new (slot) PairNode(NodePtr(), NodePtr());
    NodePtr node = place(pair);
    return {std::move(node), &pair->first_, &pair->rest_};
  }
  // An atom of the bytes [data, data + size), which the owner keeps alive.
  NodePtr slice(const std::uint8_t* data, std::size_t size);

  // The header of a chunk (node.cpp's business).
  struct Chunk;

 private:
  static constexpr std::size_t SLOT_BYTES = 32;
  static constexpr std::size_t CHUNK_HEADER_BYTES = 32;
  void* next_slot_fast() noexcept {
    return reinterpret_cast<std::uint8_t*>(chunk_) + CHUNK_HEADER_BYTES + std::size_t{used_} * SLOT_BYTES;
  }
  // Opens a new chunk when the current one is full.
  void* next_slot();
  NodePtr place(Node* node) noexcept {
    node->storage_ = Node::Storage::arena;
    node->slot_ = static_cast<std::uint16_t>(used_++);
    node->refs_.store(1, std::memory_order_relaxed);
    return NodePtr(node, NodePtr::Adopt{});
  }
  void close_chunk() noexcept;
  std::shared_ptr<const void> owner_;
  Chunk* chunk_ = nullptr;
  std::uint32_t used_ = 0;
  std::uint32_t capacity_ = 0;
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
