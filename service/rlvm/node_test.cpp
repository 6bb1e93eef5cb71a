#include "rlvm/node.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "rlvm/serialize.hpp"

namespace rlvm {
namespace {

// A list of `count` two-byte atoms "i0", "i1", ... as written by the writer:
// enough nodes for several arena chunks when `count` is large.
std::shared_ptr<const ruvo::Bytes> list_blob(int count) {
  NodePtr list = nil_node();
  for (int i = count; i-- > 0;) {
    const std::uint8_t atom[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    list = make_pair(make_atom(ruvo::ByteView(atom, 2)), std::move(list));
  }
  return std::make_shared<const ruvo::Bytes>(sexp_to_bytes(list));
}

int atom_value(const NodePtr& atom) { return (atom->atom()[0] << 8) | atom->atom()[1]; }

// p = p->rest() where p holds the only reference to its node: the node goes,
// and with it the reference being copied from.
TEST(NodePtr, TakingAChildOfTheOnlyHeldNodeKeepsTheChild) {
  NodePtr list = make_pair(new_atom(ruvo::Bytes{1, 2}), make_pair(new_atom(ruvo::Bytes{3, 4}), nil_node()));
  list = list->rest();
  EXPECT_EQ(list->first()->atom()[1], 4);
}

// The nodes of a tree read from a blob live in shared chunks, and the atoms
// point into the blob: a subtree must keep all of that alive on its own.
TEST(ArenaNodes, ASubtreeOutlivesItsTreeAndTheBlob) {
  auto blob = list_blob(100);
  NodePtr tree = sexp_from_shared_bytes(blob);
  NodePtr tail = tree;
  for (int i = 0; i < 40; ++i) tail = tail->rest();
  tree.reset();
  blob.reset();
  for (int expected = 40; expected < 100; ++expected) {
    ASSERT_TRUE(tail->is_pair());
    EXPECT_EQ(atom_value(tail->first()), expected);
    tail = tail->rest();
  }
  EXPECT_TRUE(tail->nullp());
}

// Pieces of one tree dropped at once by several threads: every chunk must be
// freed exactly once, after its last node (the sanitizer build checks).
TEST(ArenaNodes, PiecesDroppedByManyThreadsFreeEachChunkOnce) {
  constexpr int count = 300'000;
  NodePtr tree = sexp_from_shared_bytes(list_blob(count));
  std::vector<std::vector<NodePtr>> pieces(4);
  NodePtr at = tree;
  for (int i = 0; i < count; ++i, at = at->rest()) {
    if (i % 7 == 0) pieces[i % 4].push_back(at->first());
    if (i % 1000 == 0) pieces[(i / 1000) % 4].push_back(at);
  }
  at.reset();
  tree.reset();
  std::vector<std::thread> threads;
  for (auto& piece : pieces) threads.emplace_back([&piece] { piece.clear(); });
  for (auto& thread : threads) thread.join();
}

TEST(SmallAtoms, AreOneSharedNodeEachThatNoHolderFrees) {
  const Node* seven = byte_atom_node(7).get();
  {
    std::vector<NodePtr> holders(1000, make_atom(ruvo::Bytes{7}));
    for (const NodePtr& holder : holders) EXPECT_EQ(holder.get(), seven);
  }
  EXPECT_GT(seven->use_count(), 1u);  // walks treat it as shared
  EXPECT_EQ(byte_atom_node(7)->atom()[0], 7);
  EXPECT_TRUE(nil_node()->nullp());
}

}  // namespace
}  // namespace rlvm
