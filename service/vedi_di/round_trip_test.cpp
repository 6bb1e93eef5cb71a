// The layer against rlvm's own serialiser and tree hash on random trees:
// reading, re-writing and hashing agree, and every cut-short blob is refused
// by both readers.

#include <gtest/gtest.h>

#include <random>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/tree_hash.hpp"
#include "vedi_di/de.hpp"
#include "vedi_di/program.hpp"
#include "vedi_di/ser.hpp"

namespace vedi_di {
namespace {

// A random tree of about `nodes` nodes, atoms of all size classes up to a
// two-byte prefix.
NodePtr random_tree(std::mt19937& random, int nodes) {
  // Works like a postfix evaluator: atoms are pushed, and now and then the top two values are
  // joined. Only atoms count towards `nodes`, so n atoms come with n - 1 pairs.
  std::vector<NodePtr> stack;
  // Goes on until enough atoms exist and the joins have left a single root.
  for (int made = 0; made < nodes || stack.size() != 1;) {
    if (stack.size() >= 2 && (made >= nodes || random() % 3 == 0)) {
      NodePtr rest = std::move(stack.back());
      stack.pop_back();
      stack.back() = rlvm::make_pair(std::move(stack.back()), std::move(rest));
      continue;
    }
    // 0 gives nil, 63 and 64 lie on either side of the step from a one-byte to a two-byte prefix,
    // and 1 is listed twice, so it comes up twice as often.
    static constexpr std::size_t sizes[] = {0, 1, 1, 2, 5, 32, 63, 64, 300};
    ruvo::Bytes atom(sizes[random() % std::size(sizes)]);
    for (auto& b : atom) b = static_cast<std::uint8_t>(random());
    stack.push_back(rlvm::make_atom(std::move(atom)));
    ++made;
  }
  return stack.back();
}

TEST(RoundTrip, AgreesWithRlvmOnRandomTrees) {
  // The fixed seed gives the same trees on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // Gives 1 to 40 atoms, so a lone atom as the whole tree occurs too.
    const NodePtr tree = random_tree(random, 1 + round % 40);
    const ruvo::Bytes blob = rlvm::sexp_to_bytes(tree);
    const rlvm::TreeHash hash = rlvm::sha256_treehash(tree);
    SCOPED_TRACE(qvrx_rs::bytes_to_hex(blob).substr(0, 80));
    EXPECT_EQ(vedi_di::sexp_to_bytes(tree), blob);
    EXPECT_EQ(vedi_di::sha256_treehash(tree), hash);
    // No answer may depend on whether hashes were asked for at parse time.
    for (bool with_hashes : {true, false}) {
      const Program p = Program::from_bytes(blob, with_hashes);
      EXPECT_EQ(p.tree_hash(), hash);
      EXPECT_EQ(p.to_bytes(), blob);
      // rlvm's own functions must also agree when they are given nodes made by this layer.
      EXPECT_EQ(rlvm::sexp_to_bytes(p.node()), blob);
      EXPECT_EQ(rlvm::sha256_treehash(p.node()), hash);
    }
    const Program built = Program::to(tree);
    EXPECT_EQ(built.to_bytes(), blob);
    EXPECT_EQ(built.tree_hash(), hash);
    qvrx_rs::ByteReader f(blob);
    EXPECT_EQ(Program::parse(f).tree_hash(), hash);
    EXPECT_TRUE(f.at_end());
  }
}

TEST(RoundTrip, EveryCutShortBlobIsRefusedByBothReaders) {
  std::mt19937 random(8);
  for (int round = 0; round < 20; ++round) {
    const ruvo::Bytes blob = rlvm::sexp_to_bytes(random_tree(random, 12));
    // Starts with the empty blob and stops one byte short of the whole. The format itself shows
    // where a tree ends, so no shorter prefix is a complete tree.
    for (std::size_t cut = 0; cut < blob.size(); ++cut) {
      const ruvo::ByteView part = ruvo::ByteView(blob).first(cut);
      EXPECT_THROW(deserialize_as_tuples(part, 0, true), ruvo::ValueError) << cut;
      qvrx_rs::ByteReader f(part);
      EXPECT_THROW(Program::parse(f), ruvo::ValueError) << cut;
    }
  }
}

}  // namespace
}  // namespace vedi_di
