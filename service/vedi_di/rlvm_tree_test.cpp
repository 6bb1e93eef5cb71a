/*
 * Reads short hex blobs into views and checks atoms, kept bytes, hashes, child identity, lifetime
 * and the refusal of broken input. One helper reads hex into a root node; another casts a node to
 * reach RLVMTree's own methods.
 */
#include "vedi_di/rlvm_tree.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "vedi_di/tree_hash.hpp"

namespace vedi_di {
namespace {

using qvrx_rs::bytes_to_hex;
using qvrx_rs::hexstr_to_bytes;

// The decoded bytes are a temporary that is gone when this returns; the tree outlives them because
// from_bytes copies what it keeps.
NodePtr read(const char* hex, bool hashes = true) { return RLVMTree::from_bytes(hexstr_to_bytes(hex), hashes); }
// The cast is unchecked: use it only on nodes that are RLVMTree views, such as a root from read or
// its children.
const RLVMTree& view(const NodePtr& n) { return static_cast<const RLVMTree&>(*n); }

TEST(RLVMTree, PairViewsAndTheirBytes) {
  const NodePtr root = read("ff0180");
  ASSERT_TRUE(root->is_pair());
  EXPECT_EQ(bytes_to_hex(root->first()->atom()), "01");
  EXPECT_TRUE(root->rest()->is_atom());
  EXPECT_TRUE(root->rest()->atom().empty());
  EXPECT_EQ(view(root).to_bytes(), hexstr_to_bytes("ff0180"));
  EXPECT_EQ(bytes_to_hex(view(root->first()).to_bytes()), "01");
  EXPECT_EQ(view(root).str(), "ff0180");
  EXPECT_EQ(view(root).repr(), "<RLVMTree: ff0180>");
}

TEST(RLVMTree, NilIsAnEmptyAtom) {
  const NodePtr root = read("80");
  EXPECT_TRUE(root->is_atom());
  EXPECT_TRUE(root->atom().empty());
}

TEST(RLVMTree, BytesAreKeptAsWritten) {
  const NodePtr root = read("8105");
  EXPECT_EQ(bytes_to_hex(root->atom()), "05");
  EXPECT_EQ(bytes_to_hex(*root->cached_serialisation()), "8105");
  // The root covers the first tree only.
  EXPECT_EQ(bytes_to_hex(*read("0102")->cached_serialisation()), "01");
}

TEST(RLVMTree, ParseTimeHashesOnEveryView) {
  // The blob is ((1 . 2) . (3 . nil)).
  const NodePtr with = read("ffff0102ff0380");
  const NodePtr without = read("ffff0102ff0380", false);
  for (const NodePtr& n : {with, with->first(), with->first()->rest(), with->rest()->rest()})
    ASSERT_NE(n->cached_tree_hash(), nullptr);
  // Must come before the sha256_treehash call, which stores hashes on these views.
  for (const NodePtr& n : {without, without->first(), without->rest()}) EXPECT_EQ(n->cached_tree_hash(), nullptr);
  EXPECT_EQ(*with->cached_tree_hash(), sha256_treehash(without));
  // The walk left its hashes on the views without parse-time hashes.
  EXPECT_EQ(*without->first()->cached_tree_hash(), *with->first()->cached_tree_hash());
}

TEST(RLVMTree, ChildViewsAreMadeOnce) {
  const NodePtr root = read("ff0180");
  EXPECT_EQ(root->first().get(), root->first().get());
  EXPECT_EQ(root->rest().get(), root->rest().get());
}

TEST(RLVMTree, ViewsKeepTheTreeAliveAndTrailingBytesAreNotKept) {
  NodePtr child;
  {
    // ff opens the pair, 83616263 is a three-byte atom, 80 is the nil rest, and the last two 80
    // bytes lie past the tree.
    ruvo::Bytes blob = hexstr_to_bytes("ff83616263808080");
    const NodePtr root = RLVMTree::from_bytes(blob);
    child = root->first();
    // Overwrites the caller's bytes, so a view still reading them would give zeros.
    blob.assign(blob.size(), 0);
  }
  EXPECT_EQ(bytes_to_hex(child->atom()), "616263");
}

TEST(RLVMTree, MalformedBlobsFail) {
  // The three blobs are no bytes at all, a pair without its rest, and an atom that declares two
  // bytes but has one.
  EXPECT_THROW(read(""), ruvo::ValueError);
  EXPECT_THROW(read("ff01"), ruvo::ValueError);
  EXPECT_THROW(read("8201"), ruvo::ValueError);
}

}  // namespace
}  // namespace vedi_di
