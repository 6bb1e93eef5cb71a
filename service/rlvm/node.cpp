#include "rlvm/node.hpp"

#include <array>

namespace rlvm {

NodePtr::NodePtr(Node* node) noexcept : node_(node) {
  if (node_) node_->refs_.fetch_add(1, std::memory_order_relaxed);
}

NodePtr::NodePtr(const NodePtr& other) noexcept : node_(other.node_) {
  if (node_) node_->refs_.fetch_add(1, std::memory_order_relaxed);
}

NodePtr& NodePtr::operator=(const NodePtr& other) noexcept {
  if (other.node_) other.node_->refs_.fetch_add(1, std::memory_order_relaxed);
  reset();
  node_ = other.node_;
  return *this;
}

NodePtr& NodePtr::operator=(NodePtr&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

void NodePtr::reset() noexcept {
  Node* node = std::exchange(node_, nullptr);
  if (node && node->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Node::destroy(node);
}

void Node::drop_child(NodePtr& child, std::vector<Node*>& dying) noexcept {
  Node* node = std::exchange(child.node_, nullptr);
  if (node && node->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) dying.push_back(node);
}

void Node::destroy(Node* node) noexcept {
  // A chain a million pairs deep would recurse a million destructor frames;
  // children whose count reaches zero wait on this list instead.
  std::vector<Node*> dying;
  for (;;) {
    node->release_children(dying);
    delete node;
    if (dying.empty()) return;
    node = dying.back();
    dying.pop_back();
  }
}

void PairNode::release_children(std::vector<Node*>& dying) noexcept {
  drop_child(first_, dying);
  drop_child(rest_, dying);
}

AtomNode::AtomNode(ruvo::Bytes bytes) noexcept : bytes_(std::move(bytes)), data_(bytes_.data()), size_(bytes_.size()) {}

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
    for (int b = 0; b < 256; ++b) bytes[b] = NodePtr(new AtomNode(ruvo::Bytes{static_cast<std::uint8_t>(b)}));
  }
};

const SmallAtomTable& small_atoms() noexcept {
  // Leaked on purpose: constant trees of other static objects refer to these
  // nodes until the process ends.
  static const SmallAtomTable* table = new SmallAtomTable();
  return *table;
}
}  // namespace

const NodePtr& AtomNode::first() const noexcept { return no_child(); }
const NodePtr& AtomNode::rest() const noexcept { return no_child(); }

const NodePtr& nil_node() noexcept { return small_atoms().nil; }
const NodePtr& byte_atom_node(std::uint8_t b) noexcept { return small_atoms().bytes[b]; }

NodePtr make_atom(ruvo::ByteView bytes) {
  if (bytes.empty()) return nil_node();
  if (bytes.size() == 1) return byte_atom_node(bytes[0]);
  return NodePtr(new AtomNode(ruvo::Bytes(bytes.begin(), bytes.end())));
}

NodePtr make_atom(ruvo::Bytes&& bytes) {
  if (bytes.empty()) return nil_node();
  if (bytes.size() == 1) return byte_atom_node(bytes[0]);
  return NodePtr(new AtomNode(std::move(bytes)));
}

NodePtr new_atom(ruvo::ByteView bytes) { return NodePtr(new AtomNode(ruvo::Bytes(bytes.begin(), bytes.end()))); }

NodePtr make_pair(NodePtr first, NodePtr rest) { return NodePtr(new PairNode(std::move(first), std::move(rest))); }

}  // namespace rlvm
