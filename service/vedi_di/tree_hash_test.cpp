/*
 * Checks tree hashes against fixed digests, against crypto::sha256 over the joined parts and
 * against the hashes Program reports. The caching tests then watch two counters: the hasher's
 * cache hits, and the calls of first() on a node kind made for these tests. Tests that read
 * cache_hits() make a Treehasher of their own, because the shared one adds up the hits of all its
 * callers. The last test hashes the same programs from four threads at once.
 */
#include "vedi_di/tree_hash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/node.hpp"
#include "vedi_di/once_hash.hpp"
#include "vedi_di/program.hpp"

namespace vedi_di {
namespace {

using qvrx_rs::bytes_to_hex;
using qvrx_rs::hexstr_to_bytes;

// A node kind that keeps hashes and counts how often walkers look at it.
class HashKeepingNode final : public rlvm::Node {
 public:
  HashKeepingNode(NodePtr first, NodePtr rest) : is_pair_(true), first_(std::move(first)), rest_(std::move(rest)) {}
  explicit HashKeepingNode(ruvo::Bytes atom) : atom_(std::move(atom)) {}
  bool is_pair() const noexcept override { return is_pair_; }
  ruvo::ByteView atom() const noexcept override { return atom_; }
  // The walk calls first() once when it expands a pair and not when it takes a kept hash, so
  // visits counts expansions. Calls from a test body count too.
  const NodePtr& first() const noexcept override {
    ++visits;
    return first_;
  }
  const NodePtr& rest() const noexcept override { return rest_; }
  const TreeHash* cached_tree_hash() const noexcept override { return hash_.get(); }
  // Returning true tells the walk that the node now holds the hash, so the walk does not enter the
  // pair in its own table of shared pairs.
  bool store_tree_hash(const TreeHash& h) const noexcept override {
    hash_.store(h);
    return true;
  }
  mutable std::atomic<int> visits{0};

 private:
  // The atom constructor leaves this false and the two children unset, so ask is_pair() before
  // using first() or rest().
  bool is_pair_ = false;
  ruvo::Bytes atom_;
  NodePtr first_, rest_;
  OnceHash hash_;
};

NodePtr keeping_atom(const char* hex) { return NodePtr(new HashKeepingNode(hexstr_to_bytes(hex))); }
NodePtr keeping_pair(NodePtr a, NodePtr b) { return NodePtr(new HashKeepingNode(std::move(a), std::move(b))); }

std::string hash_hex(const NodePtr& tree) { return bytes_to_hex(sha256_treehash(tree)); }

TEST(TreeHash, KnownHashes) {
  // The empty atom still hashes one byte, the atom prefix 01.
  EXPECT_EQ(hash_hex(rlvm::new_atom({})), "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");
  EXPECT_EQ(hash_hex(rlvm::new_atom(ruvo::Bytes{'a', 'b', 'c'})),
            "1e18834c426d00e57788444cb3ccd62c771b420c095bb0c4e040a8c122c4570d");
  // Both node kinds, both with and without parse-time hashes, agree.
  for (const char* hex : {"ff0980", "ff04ffff0101ff0280"}) {
    const ruvo::Bytes blob = hexstr_to_bytes(hex);
    qvrx_rs::ByteReader f(blob);
    const TreeHash parsed = Program::from_bytes(blob).tree_hash();
    EXPECT_EQ(Program::from_bytes(blob, false).tree_hash(), parsed) << hex;
    EXPECT_EQ(sha256_treehash(Program::parse(f).node()), parsed) << hex;
  }
  // Eight hex digits are compared, the first four bytes of the digest.
  EXPECT_EQ(bytes_to_hex(Program::fromhex("ff0980").tree_hash()).substr(0, 8), "711d6c4e");
  EXPECT_EQ(bytes_to_hex(Program::fromhex("ff04ffff0101ff0280").tree_hash()).substr(0, 8), "1c77d7d5");
}

TEST(TreeHash, SwappingChildrenChangesTheHash) {
  // Both trees hold the same two atoms, so equal hashes would mean that the order of the children
  // had been lost.
  EXPECT_NE(sha256_treehash(rlvm::make_pair(keeping_atom("01"), keeping_atom("02"))),
            sha256_treehash(rlvm::make_pair(keeping_atom("02"), keeping_atom("01"))));
}

TEST(TreeHash, OtherPrefixes) {
  // Prefixes other than 01 and 02 leave standard_ false, so the hasher feeds crypto::Sha256 itself
  // instead of calling the rlvm digests. The two-byte pair prefix makes the hashed input of a pair
  // 2 + 32 + 32 = 66 bytes.
  const Treehasher hasher(ruvo::Bytes{0xAA}, ruvo::Bytes{0xBB, 0xCC});
  const ruvo::Bytes atom{1, 2};
  EXPECT_EQ(hasher.shatree_atom(atom), crypto::sha256({ruvo::ByteView(hasher.atom_prefix()), ruvo::ByteView(atom)}));
  const TreeHash a = hasher.shatree_atom(ruvo::Bytes{1});
  const TreeHash b = hasher.shatree_atom(ruvo::Bytes{2});
  EXPECT_EQ(hasher.sha256_treehash(rlvm::make_pair(rlvm::new_atom(ruvo::Bytes{1}), rlvm::new_atom(ruvo::Bytes{2}))),
            crypto::sha256({ruvo::ByteView(hasher.pair_prefix()), ruvo::ByteView(a), ruvo::ByteView(b)}));
}

TEST(TreeHash, EveryComputedHashIsKeptAndASecondWalkStopsAtTheRoot) {
  const Treehasher hasher(RUVO_TREE_HASH_ATOM_PREFIX, RUVO_TREE_HASH_PAIR_PREFIX);
  const NodePtr inner = keeping_pair(keeping_atom("01"), keeping_atom("02"));
  const NodePtr root = keeping_pair(inner, keeping_atom("03"));
  // The tree has five nodes, three atoms and two pairs. None holds a hash yet, so the first walk
  // computes five hashes and counts no hit.
  const TreeHash first = hasher.sha256_treehash(root);
  EXPECT_EQ(hasher.cache_hits(), 0u);
  for (const NodePtr& n : {root, inner, inner->first(), inner->rest(), root->rest()}) EXPECT_NE(n->cached_tree_hash(), nullptr);
  const auto& root_node = static_cast<const HashKeepingNode&>(*root);
  // Taken after the first walk, so that an unchanged count below proves the second walk did not
  // expand the root again.
  const int visits = root_node.visits;
  EXPECT_EQ(hasher.sha256_treehash(root), first);
  EXPECT_EQ(hasher.cache_hits(), 1u);
  EXPECT_EQ(root_node.visits, visits);
  // The same value as without any caches.
  EXPECT_EQ(first, sha256_treehash(rlvm::make_pair(rlvm::make_pair(rlvm::new_atom(ruvo::Bytes{1}),
                                                                    rlvm::new_atom(ruvo::Bytes{2})),
                                                   rlvm::new_atom(ruvo::Bytes{3}))));
}

TEST(TreeHash, ASharedSubtreeIsHashedOnceAndCountsOneHit) {
  const Treehasher hasher(RUVO_TREE_HASH_ATOM_PREFIX, RUVO_TREE_HASH_PAIR_PREFIX);
  const NodePtr shared = keeping_pair(keeping_atom("01"), keeping_atom("02"));
  // The rest is hashed first, which expands the shared pair and stores its hash. The first is the
  // same node and now offers that hash: one hit, one expansion.
  hasher.sha256_treehash(keeping_pair(shared, shared));
  EXPECT_EQ(hasher.cache_hits(), 1u);
  EXPECT_EQ(static_cast<const HashKeepingNode&>(*shared).visits, 1);
}

TEST(TreeHash, NodesThatKeepNoHashAreHashedEveryTime) {
  const Treehasher hasher(RUVO_TREE_HASH_ATOM_PREFIX, RUVO_TREE_HASH_PAIR_PREFIX);
  const NodePtr tree = rlvm::make_pair(rlvm::new_atom(ruvo::Bytes{1, 2}), rlvm::new_atom(ruvo::Bytes{3, 4}));
  // The table of shared pairs lasts for one walk only, so the second call computes all three
  // hashes again.
  EXPECT_EQ(hasher.sha256_treehash(tree), hasher.sha256_treehash(tree));
  EXPECT_EQ(hasher.cache_hits(), 0u);
}

TEST(TreeHash, ConcurrentHashingOfSharedTreesAgrees) {
  // Run once under ThreadSanitizer too: the caches are filled from many
  // threads at once.
  ruvo::Bytes blob;
  // Each round adds four bytes that differ by i, which stays below 256 and so fits its byte. With
  // the closing byte the blob has 200 * 4 + 1 = 801 bytes.
  for (int i = 0; i < 200; ++i) blob.insert(blob.end(), {0xFF, 0x82, static_cast<std::uint8_t>(i), 0x01});
  blob.push_back(0x80);
  // Computed before any thread starts, from a separate parse, so it does not depend on what the
  // threads do to the programs they share.
  const TreeHash expected = Program::from_bytes(blob).tree_hash();
  const Program unhashed = Program::from_bytes(blob, false);
  const Program built = Program::to(unhashed.node());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const Program& p : {unhashed, built, Program::null(), Program::one()}) {
        // Each thread parses its own copy, so the hash of the shared program is compared with one
        // worked out apart from it.
        const Program copy = Program::from_bytes(p.bytes(), false);
        if (p.tree_hash() != copy.tree_hash()) ++mismatches;
      }
      if (unhashed.tree_hash() != expected) ++mismatches;
    });
  }
  // The threads use this function's locals by reference, so they must be joined before the count
  // is read and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vedi_di
