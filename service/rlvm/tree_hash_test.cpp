/*
 * Tests the two routes to a tree hash, the walk over nodes and the direct read of serialised
 * bytes, against stored digests and against each other. Where no digest is stored, a test
 * serialises its tree and expects both routes to agree. Other tests cover atoms that stand for
 * subtrees already hashed, and trees whose sharing or depth would defeat a plain recursive walk.
 */
#include "rlvm/tree_hash.hpp"

#include <gtest/gtest.h>

#include <random>

#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/castable.hpp"
#include "rlvm/serialize.hpp"

namespace rlvm {
namespace {

using qvrx_rs::bytes_to_hex;
using qvrx_rs::hexstr_to_bytes;

NodePtr read_hex(const std::string& hex) {
  const ruvo::Bytes bytes = hexstr_to_bytes(hex);
  qvrx_rs::ByteReader f(bytes);
  return sexp_from_stream(f);
}

std::string hash_hex(const NodePtr& tree) { return bytes_to_hex(sha256_treehash(tree)); }

const char* const STANDARD_PUZZLE =
    "ff02ffff01ff02ffff03ff0bffff01ff02ffff03ffff09ff05ffff1dff0bffff1effff0bff0bffff02ff06ffff04ff02ffff04ff17ff80"
    "80808080808080ffff01ff02ff17ff2f80ffff01ff088080ff0180ffff01ff04ffff04ff04ffff04ff05ffff04ffff02ff06ffff04ff02"
    "ffff04ff17ff80808080ff80808080ffff02ff17ff2f808080ff0180ffff04ffff01ff32ff02ffff03ffff07ff0580ffff01ff0bffff01"
    "02ffff02ff06ffff04ff02ffff04ff09ff80808080ffff02ff06ffff04ff02ffff04ff0dff8080808080ffff01ff0bffff0101ff058080"
    "ff0180ff018080";

struct HashCase {
  std::string serialised;
  const char* hash;
};

class KnownHashes : public ::testing::TestWithParam<HashCase> {};

TEST_P(KnownHashes, FromTreeAndFromBytes) {
  const NodePtr tree = read_hex(GetParam().serialised);
  EXPECT_EQ(hash_hex(tree), GetParam().hash);
  EXPECT_EQ(bytes_to_hex(tree_hash_from_serialised(hexstr_to_bytes(GetParam().serialised))), GetParam().hash);
}

// The cases climb from nil, whose digest is SHA-256 of the single byte 01, to nested pairs:
// ff04ffff0101ff0280 reads as (4 (1 . 1) 2).
INSTANTIATE_TEST_SUITE_P(
    Table, KnownHashes,
    ::testing::Values(HashCase{"80", "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"},
                      HashCase{"83616263", "1e18834c426d00e57788444cb3ccd62c771b420c095bb0c4e040a8c122c4570d"},
                      HashCase{"ff0980", "711d6c4e32c92e53179b199484cf8c897542bc57f2b22582799f9d657eec4699"},
                      HashCase{"ff04ffff0101ff0280", "1c77d7d5efde60a7a1d2d27db6d746bc8e568aea1ef8586ca967a0d60b83cc36"},
                      HashCase{STANDARD_PUZZLE, "e9aaa49f45bad5c889b86ee3341550c155cfdd10c3a6757de618d20612fffd52"}));

// tree_hash_from_serialised ignores bytes after the tree, so the table above would not notice a
// surplus; equal lengths show that the tree uses the whole text.
TEST(TreeHash, StandardPuzzleIsOneTreeOf227Bytes) {
  const ruvo::Bytes bytes = hexstr_to_bytes(STANDARD_PUZZLE);
  EXPECT_EQ(bytes.size(), 227u);
  EXPECT_EQ(serialised_tree_length(bytes), bytes.size());
}

TEST(TreeHash, PrecalculatedAtomsStandForTheirSubtrees) {
  const NodePtr inner = to_sexp_type(list({5, "xyz", list({7})}));
  const TreeHash inner_hash = sha256_treehash(inner);
  const NodePtr whole = to_sexp_type(list({1, Castable(inner), 3}));
  // With the set, these 32 bytes enter the pair message as they are; without it they are hashed as
  // an atom, behind a 01 byte, so the results differ.
  const NodePtr stand_in = to_sexp_type(list({1, ruvo::Bytes(inner_hash.begin(), inner_hash.end()), 3}));
  EXPECT_EQ(sha256_treehash(stand_in, {inner_hash}), sha256_treehash(whole));
  EXPECT_NE(sha256_treehash(stand_in), sha256_treehash(whole));
  // The empty set changes nothing; a listed root atom is its own hash.
  EXPECT_EQ(sha256_treehash(whole, {}), sha256_treehash(whole));
  const NodePtr root = make_atom(ruvo::ByteView(inner_hash));
  EXPECT_EQ(sha256_treehash(root, {inner_hash}), inner_hash);
}

TEST(TreeHash, SharedSubtreesHashLikeCopies) {
  NodePtr shared = make_atom(ruvo::Bytes{'q', 'r'});
  // Twelve doublings give 4096 leaves but only 13 distinct nodes. The byte route reads the full
  // form, 4096 atoms of 3 bytes plus 4095 pair marks, while the walk takes repeats from its memo.
  for (int i = 0; i < 12; ++i) shared = make_pair(shared, shared);
  const ruvo::Bytes form = sexp_to_bytes(shared);
  EXPECT_EQ(sha256_treehash(shared), tree_hash_from_serialised(form));
  // A DAG of 200 levels hashes (memoised) although it has 2^200 leaves.
  NodePtr huge = nil_node();
  for (int i = 0; i < 200; ++i) huge = make_pair(huge, huge);
  NodePtr same = nil_node();
  for (int i = 0; i < 200; ++i) same = make_pair(same, same);
  EXPECT_EQ(sha256_treehash(huge), sha256_treehash(same));
}

TEST(TreeHash, MillionLongAndDeepTrees) {
  NodePtr long_list = nil_node();
  NodePtr deep = nil_node();
  // One tree grows through its rests, the other through its firsts, so both branches of the walk
  // go a million levels deep, where recursion could exhaust the call stack.
  for (int i = 0; i < 1'000'000; ++i) {
    long_list = make_pair(byte_atom_node(static_cast<std::uint8_t>(i)), std::move(long_list));
    deep = make_pair(std::move(deep), byte_atom_node(1));
  }
  EXPECT_EQ(sha256_treehash(long_list), tree_hash_from_serialised(sexp_to_bytes(long_list)));
  EXPECT_EQ(sha256_treehash(deep), tree_hash_from_serialised(sexp_to_bytes(deep)));
}

TEST(TreeHash, SerialisedFormsAgreeOnRandomTrees) {
  std::mt19937 random(3);
  for (int i = 0; i < 100; ++i) {
    std::vector<NodePtr> pool;
    for (int j = 0; j < 50 + i; ++j) {
      // The pool is a stack: a pair replaces the top two trees, with the upper one as its rest.
      // The fixed seed makes a failure repeatable.
      if (pool.size() >= 2 && random() % 2) {
        NodePtr b = std::move(pool.back());
        pool.pop_back();
        pool.back() = make_pair(std::move(pool.back()), std::move(b));
      } else {
        // Sizes 0 to 79 cover nil, the one-byte table and messages of one and two SHA-256 blocks.
        ruvo::Bytes atom(random() % 80);
        for (auto& byte : atom) byte = static_cast<std::uint8_t>(random());
        pool.push_back(make_atom(std::move(atom)));
      }
    }
    for (const NodePtr& tree : pool)
      ASSERT_EQ(sha256_treehash(tree), tree_hash_from_serialised(sexp_to_bytes(tree)));
  }
  // Non-canonical prefixes hash as the atom they hold.
  EXPECT_EQ(tree_hash_from_serialised(hexstr_to_bytes("c0050102030405")),
            sha256_treehash(make_atom(hexstr_to_bytes("0102030405"))));
}

}  // namespace
}  // namespace rlvm
