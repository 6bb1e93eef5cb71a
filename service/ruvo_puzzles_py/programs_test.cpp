/*
 * Checks the carried programs against their stored hashes, and the name list against what
 * available() and puzzle() answer. Lengths and tree hashes are worked out anew from the program
 * bytes, so a program and a hash that no longer belong together are noticed.
 */
#include "ruvo_puzzles_py/programs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/tree_hash.hpp"

namespace ruvo_puzzles_py::programs {
namespace {

TEST(CompiledPuzzles, CarriedRowsAreOneTreeWithTheirHash) {
  for (std::string_view name : {"P2_CONDITIONS", "P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE"}) {
    const CompiledPuzzle& row = puzzle(name);
    // A tree length equal to the byte count means that nothing trails the one tree.
    EXPECT_EQ(rlvm::serialised_tree_length(row.program), row.program.size()) << name;
    const rlvm::TreeHash hash = rlvm::tree_hash_from_serialised(row.program);
    EXPECT_EQ(ruvo::Bytes(hash.begin(), hash.end()), row.hash) << name;
    EXPECT_TRUE(available(name));
  }
  EXPECT_EQ(P2_CONDITIONS().size(), 9u);
  EXPECT_EQ(P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE().size(), 227u);
  EXPECT_EQ(qvrx_rs::bytes_to_hex(P2_CONDITIONS_HASH()),
            "1c77d7d5efde60a7a1d2d27db6d746bc8e568aea1ef8586ca967a0d60b83cc36");
  EXPECT_EQ(qvrx_rs::bytes_to_hex(P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE_HASH()),
            "e9aaa49f45bad5c889b86ee3341550c155cfdd10c3a6757de618d20612fffd52");
}

TEST(CompiledPuzzles, P2ConditionsIsTheListOfConsQuoteOneAndTwo) {
  const ruvo::Bytes& bytes = P2_CONDITIONS();
  qvrx_rs::ByteReader f(bytes);
  const rlvm::NodePtr tree = rlvm::sexp_from_stream(f);
  // Reading one tree must use up all the bytes.
  EXPECT_TRUE(f.at_end());
  // Built by hand as a list of three items, 4, the pair (1 . 1) and 2, closed by nil.
  const rlvm::NodePtr expected = rlvm::make_pair(
      rlvm::byte_atom_node(4),
      rlvm::make_pair(rlvm::make_pair(rlvm::byte_atom_node(1), rlvm::byte_atom_node(1)),
                      rlvm::make_pair(rlvm::byte_atom_node(2), rlvm::nil_node())));
  // The two trees are separate nodes, so they are compared by their serialised bytes.
  EXPECT_EQ(rlvm::sexp_to_bytes(tree), rlvm::sexp_to_bytes(expected));
}

TEST(CompiledPuzzles, OtherRowsAreListedButNotCarried) {
  const auto& names = program_names();
  // A set drops duplicates, so a size of 64 also shows that no name is repeated.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 64u);
  EXPECT_EQ(names.front(), "CAT_PUZZLE");
  EXPECT_EQ(names.back(), "DECOMPRESS_PUZZLE");
  int carried = 0;
  for (std::string_view name : names) {
    if (available(name)) {
      ++carried;
      continue;
    }
    try {
      puzzle(name);
      ADD_FAILURE() << name;
    } catch (const ruvo::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(name) + ": not available in this build");
    }
  }
  // The other 62 names went through the refusal check above.
  EXPECT_EQ(carried, 2);
  // Names of hash constants are not rows, so they count as unknown.
  EXPECT_THROW(puzzle("P2_CONDITIONS_HASH"), ruvo::KeyError);
  EXPECT_THROW(puzzle("NO_SUCH_PUZZLE"), ruvo::KeyError);
}

}  // namespace
}  // namespace ruvo_puzzles_py::programs
