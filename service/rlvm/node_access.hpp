#pragma once
// Reading nodes in the inner loops of tree walks: the plain node kinds are
// read directly, any other kind through its virtual functions. Same answers
// as the Node interface, without its calls.

#include "rlvm/node.hpp"

namespace rlvm::node_access {

inline bool is_pair(const Node* node) noexcept {
  switch (node->layout()) {
    case NodeLayout::plain_pair:
      return true;
    case NodeLayout::plain_atom:
      return false;
    case NodeLayout::other:
      break;
  }
  return node->is_pair();
}

inline ruvo::ByteView atom(const Node* node) noexcept {
  if (node->layout() == NodeLayout::plain_atom) return static_cast<const PlainAtom*>(node)->atom();
  return node->atom();
}

inline const Node* first(const Node* node) noexcept {
  if (node->layout() == NodeLayout::plain_pair) return static_cast<const PairNode*>(node)->first().get();
  return node->first().get();
}

inline const Node* rest(const Node* node) noexcept {
  if (node->layout() == NodeLayout::plain_pair) return static_cast<const PairNode*>(node)->rest().get();
  return node->rest().get();
}

// The caches of a node kind; the plain kinds keep none.
inline const crypto::Sha256Digest* cached_tree_hash(const Node* node) noexcept {
  return node->layout() == NodeLayout::other ? node->cached_tree_hash() : nullptr;
}

inline std::optional<ruvo::ByteView> cached_serialisation(const Node* node) noexcept {
  if (node->layout() != NodeLayout::other) return std::nullopt;
  return node->cached_serialisation();
}

}  // namespace rlvm::node_access
