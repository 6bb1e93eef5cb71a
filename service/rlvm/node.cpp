#include "rlvm/node.hpp"

#include <array>
#include <cstring>
#include <new>

namespace rlvm {

// What node.cpp does to nodes that only this file may do.
struct NodeInternals {
  static void make_immortal(const NodePtr& node) noexcept {
    node->storage_ = Node::Storage::immortal;
    // Reads as shared to every walk that asks.
    node->refs_.store(1u << 30, std::memory_order_relaxed);
  }
  static NodePtr adopt(Node* fresh) noexcept {
    fresh->refs_.store(1, std::memory_order_relaxed);
    return NodePtr(fresh, NodePtr::Adopt{});
  }
};

// A chunk of arena slots. `live` counts the slots not yet given back: it
// starts at the capacity plus one for the arena's hold; the arena gives back
// its hold and the slots it never used when it moves on, each node its slot
// when it dies.
struct NodeArena::Chunk {
  std::atomic<std::uint32_t> live;
  std::shared_ptr<const void> owner;
};

namespace {

constexpr std::size_t SLOT_BYTES = 32;
constexpr std::size_t CHUNK_HEADER_BYTES = 32;
constexpr std::uint32_t FIRST_CHUNK_SLOTS = 32;
constexpr std::uint32_t MAX_CHUNK_SLOTS = 65535;  // the slot index is 16 bits

static_assert(sizeof(NodeArena::Chunk) <= CHUNK_HEADER_BYTES);

// An atom slice in an arena slot: no owner of its own (the chunk holds it).
class SliceAtomNode final : public PlainAtom {
 public:
  SliceAtomNode(const std::uint8_t* data, std::size_t size) noexcept : PlainAtom(data, size) {}
};

static_assert(sizeof(PairNode) <= SLOT_BYTES && sizeof(SliceAtomNode) <= SLOT_BYTES);

// An atom whose bytes follow the node in the same allocation: one block,
// and a walk that reads the node has its bytes in the next cache line.
class InlineAtomNode final : public PlainAtom {
 public:
  static Node* make(ruvo::ByteView bytes) {
    auto* node = new (bytes.size()) InlineAtomNode(bytes.size());
    if (!bytes.empty()) std::memcpy(static_cast<void*>(node + 1), bytes.data(), bytes.size());
    return node;
  }
  static void* operator new(std::size_t size, std::size_t extra) { return ::operator new(size + extra); }
  static void operator delete(void* memory) noexcept { ::operator delete(memory); }
  static void operator delete(void* memory, std::size_t) noexcept { ::operator delete(memory); }

 private:
  explicit InlineAtomNode(std::size_t size) noexcept
      : PlainAtom(reinterpret_cast<const std::uint8_t*>(this + 1), size) {}
};

// A moved-in buffer longer than this is kept rather than copied.
constexpr std::size_t INLINE_COPY_MAX = 256;

}  // namespace

namespace {

// Slots given back by one freeing pass, counted per chunk so that a chunk
// costs one atomic step, not one per node.
class ChunkRelease {
 public:
  ~ChunkRelease() { flush(); }
  void add(NodeArena::Chunk* chunk) noexcept {
    if (chunk != chunk_) {
      flush();
      chunk_ = chunk;
    }
    ++count_;
  }
  static void give_back(NodeArena::Chunk* chunk, std::uint32_t count) noexcept {
    if (count == 0) return;
    if (chunk->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
      chunk->~Chunk();
      ::operator delete(static_cast<void*>(chunk));
    }
  }

 private:
  void flush() noexcept {
    if (chunk_) give_back(chunk_, count_);
    chunk_ = nullptr;
    count_ = 0;
  }
  NodeArena::Chunk* chunk_ = nullptr;
  std::uint32_t count_ = 0;
};

NodeArena::Chunk* chunk_of(Node* node, std::uint16_t slot) noexcept {
  auto* base = reinterpret_cast<std::uint8_t*>(node) - std::size_t{slot} * SLOT_BYTES - CHUNK_HEADER_BYTES;
  return std::launder(reinterpret_cast<NodeArena::Chunk*>(base));
}

}  // namespace

void Node::drop_child(NodePtr& child, std::vector<Node*>& dying) noexcept {
  Node* node = std::exchange(child.node_, nullptr);
  if (!node || !node->drop_ref()) return;
  try {
    dying.push_back(node);
  } catch (const std::bad_alloc&) {
    // No memory for the list: this child is freed now, one frame deeper.
    destroy(node);
  }
}

namespace {

// Frees one node that holds no children any more (see destroy).
void free_emptied(Node* node, bool heap, NodeArena::Chunk* chunk, ChunkRelease& release) noexcept {
  if (heap) {
    delete node;
  } else {
    node->~Node();
    release.add(chunk);
  }
}

}  // namespace

void Node::destroy(Node* node) noexcept {
  // Freeing runs in destructors and must not fail, so the walk over plain
  // pairs (nearly every node) takes no memory: a dying pair whose first is a
  // dying pair is rotated (the first becomes the node in hand, and the pair
  // hangs on as the first's rest, holding the first's old rest in its place),
  // so the walk always has a pair whose first it can free at once. A
  // million-deep tree is freed in place, without recursion. Only the
  // children of other node kinds wait on `dying`; should that list not grow,
  // drop_child frees the child at once instead.
  std::vector<Node*> dying;
  ChunkRelease release;
  while (node) {
    Node* next = nullptr;
    if (node->layout_ == NodeLayout::plain_pair) {
      auto* pair = static_cast<PairNode*>(node);
      Node* first = pair->first_.node_;
      Node* rest = pair->rest_.node_;
      if (first) {
        const NodeLayout kind = first->layout_;
        if (kind == NodeLayout::plain_pair) {
          if (first->drop_ref()) {
            auto* child = static_cast<PairNode*>(first);
            pair->first_.node_ = std::exchange(child->rest_.node_, pair);
            pair->refs_.store(1, std::memory_order_relaxed);  // the one reference: the child's rest
            node = child;
            continue;
          }
        } else if (first->drop_ref()) {
          if (kind == NodeLayout::plain_atom) {
            const bool heap = first->storage_ == Storage::heap;
            free_emptied(first, heap, heap ? nullptr : chunk_of(first, first->slot_), release);
          } else {
            try {
              dying.push_back(first);  // the rare other kinds
            } catch (const std::bad_alloc&) {
              destroy(first);
            }
          }
        }
      }
      if (node->storage_ == Storage::heap) {
        pair->first_.node_ = nullptr;
        pair->rest_.node_ = nullptr;
        delete pair;
      } else {
        // The slot goes back without the destructor, which would only clear
        // the two references already taken: a freed tree is read, not
        // written (but for the rotation above).
        release.add(chunk_of(node, node->slot_));
      }
      if (rest && rest->drop_ref()) next = rest;
    } else {
      node->release_children(dying);
      const bool heap = node->storage_ == Storage::heap;
      free_emptied(node, heap, heap ? nullptr : chunk_of(node, node->slot_), release);
    }
    if (!next && !dying.empty()) {
      next = dying.back();
      dying.pop_back();
    }
    node = next;
  }
}

void PairNode::release_children(std::vector<Node*>& dying) noexcept {
  drop_child(first_, dying);
  drop_child(rest_, dying);
}

AtomNode::AtomNode(ruvo::Bytes bytes) noexcept : PlainAtom(nullptr, 0), bytes_(std::move(bytes)) {
  data_ = bytes_.data();
  size_ = bytes_.size();
}

// --- NodeArena

NodeArena::~NodeArena() { close_chunk(); }

void NodeArena::close_chunk() noexcept {
  if (!chunk_) return;
  ChunkRelease::give_back(chunk_, capacity_ - used_ + 1);
  chunk_ = nullptr;
}

void* NodeArena::next_slot() {
  {
    // Growing chunks: a small tree costs one small allocation, a big one
    // few large ones.
    const std::uint32_t slots =
        chunk_ ? (capacity_ >= MAX_CHUNK_SLOTS / 2 ? MAX_CHUNK_SLOTS : capacity_ * 2) : FIRST_CHUNK_SLOTS;
    void* memory = ::operator new(CHUNK_HEADER_BYTES + std::size_t{slots} * SLOT_BYTES);
    close_chunk();
    chunk_ = new (memory) Chunk{{slots + 1}, owner_};
    capacity_ = slots;
    used_ = 0;
  }
  return next_slot_fast();
}

NodePtr NodeArena::slice(const std::uint8_t* data, std::size_t size) {
  void* slot = used_ < capacity_ ? next_slot_fast() : next_slot();
  return place(new (slot) SliceAtomNode(data, size));
}

// --- the shared small atoms and the builders

namespace {
const NodePtr& no_child() noexcept {
  static const NodePtr none;
  return none;
}

struct SmallAtomTable {
  NodePtr nil;
  std::array<NodePtr, 256> bytes;
  SmallAtomTable() {
    nil = NodePtr(new AtomNode(ruvo::Bytes{}));
    NodeInternals::make_immortal(nil);
    for (int b = 0; b < 256; ++b) {
      bytes[b] = NodePtr(new AtomNode(ruvo::Bytes{static_cast<std::uint8_t>(b)}));
      NodeInternals::make_immortal(bytes[b]);
    }
  }
};

const SmallAtomTable& small_atoms() noexcept {
  // Leaked on purpose: constant trees of other static objects refer to these
  // nodes until the process ends.
  static const SmallAtomTable* table = new SmallAtomTable();
  return *table;
}
}  // namespace

const NodePtr& PlainAtom::first() const noexcept { return no_child(); }
const NodePtr& PlainAtom::rest() const noexcept { return no_child(); }

const NodePtr& nil_node() noexcept { return small_atoms().nil; }
const NodePtr& byte_atom_node(std::uint8_t b) noexcept { return small_atoms().bytes[b]; }

NodePtr make_atom(ruvo::ByteView bytes) {
  if (bytes.empty()) return nil_node();
  if (bytes.size() == 1) return byte_atom_node(bytes[0]);
  return NodeInternals::adopt(InlineAtomNode::make(bytes));
}

NodePtr make_atom(ruvo::Bytes&& bytes) {
  if (bytes.empty()) return nil_node();
  if (bytes.size() == 1) return byte_atom_node(bytes[0]);
  if (bytes.size() <= INLINE_COPY_MAX) return NodeInternals::adopt(InlineAtomNode::make(bytes));
  return NodeInternals::adopt(new AtomNode(std::move(bytes)));
}

NodePtr new_atom(ruvo::ByteView bytes) { return NodeInternals::adopt(InlineAtomNode::make(bytes)); }

NodePtr make_pair(NodePtr first, NodePtr rest) {
  return NodeInternals::adopt(new PairNode(std::move(first), std::move(rest)));
}

}  // namespace rlvm
