// The standard puzzles run on the evaluator: pay to conditions, and the
// delegated and hidden spends of the standard coin.
#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "rlvm/eval_error.hpp"
#include "ruvo/wallet/puzzles/p2_conditions.hpp"
#include "ruvo/wallet/puzzles/p2_delegated_puzzle_or_hidden_puzzle.hpp"

namespace ruvo::wallet::puzzles {
namespace {

using namespace p2_delegated_puzzle_or_hidden_puzzle;
using rlvm::list;

PrivateKey key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b;
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(seed * 13 + i * 5);
  // Keeps the scalar below the group order, whose first byte is 0x73.
  b[0] = static_cast<std::uint8_t>(b[0] & 0x3f);
  return PrivateKey::from_bytes(b);
}

const bytes32 PUZZLE_HASH = bytes32::from_hexstr(std::string(64, 'c'));

rlvm::Castable sample_conditions() { return list({list({51, PUZZLE_HASH, 1000}), list({60, "hi"})}); }

TEST(PayToConditions, PuzzleReturnsTheConditionsWhateverTheSolution) {
  // (q . ()) is the same value as the one-element list (1), hence ff 01 80.
  EXPECT_EQ(p2_conditions::puzzle_for_conditions(list({})).str(), "ff0180");
  EXPECT_TRUE(p2_conditions::puzzle_for_conditions(list({})).run(list({1, 2})).nullp());
  const Program puzzle = p2_conditions::puzzle_for_conditions(sample_conditions());
  EXPECT_EQ(puzzle.run(list({7})), Program::to(sample_conditions()));
  // The leading 1 is the quote operator. It makes the evaluator return the conditions as data and
  // not run them.
  EXPECT_EQ(puzzle.first(), Program::to(1));
}

TEST(PayToConditions, SolutionShapes) {
  EXPECT_EQ(p2_conditions::solution_for_conditions(list({})).str(), "ffff0180ff8080");
  // Differs from the line above by the empty element in front, which selects the delegated path of
  // the standard puzzle.
  EXPECT_EQ(p2_delegated_puzzle_or_hidden_puzzle::solution_for_conditions(list({})).str(), "ff80ffff0180ff8080");
}

TEST(StandardSpend, DelegatedPathPrependsTheSignatureCondition) {
  const G1Element pk = key(1).get_g1();
  const G1Element synthetic = calculate_synthetic_public_key(pk, DEFAULT_HIDDEN_PUZZLE_HASH());
  const Program delegated = p2_conditions::puzzle_for_conditions(sample_conditions());
  const auto [cost, conditions] =
      puzzle_for_pk(pk).run_with_cost(types::blockchain_format::INFINITE_COST,
                                      solution_for_conditions(sample_conditions()));
  // The tuple is a pair, so the new condition becomes the head of the existing list. It names the
  // synthetic key, not the owner's, and the tree hash of the delegated puzzle.
  const Program expected =
      Program::to(rlvm::tuple(list({50, synthetic, delegated.get_tree_hash()}), sample_conditions()));
  EXPECT_EQ(conditions, expected);
  EXPECT_GT(cost, 0);
  EXPECT_LT(cost, 100000);
}

TEST(StandardSpend, HiddenPathChecksTheRevealedKey) {
  const G1Element pk = key(2).get_g1();
  // The hidden puzzle returns conditions itself, so a successful spend has an output to compare.
  // No signature condition is put in front on this path.
  const Program hidden = p2_conditions::puzzle_for_conditions(sample_conditions());
  const Program puzzle = puzzle_for_public_key_and_hidden_puzzle(pk, hidden);
  // The puzzle derives the synthetic key with pubkey_for_exp, point_add and
  // sha256, and must meet calculate_synthetic_public_key.
  EXPECT_EQ(puzzle.run(solution_for_hidden_puzzle(pk, hidden, Program::to(0))), Program::to(sample_conditions()));
  // Another key, or another hidden puzzle, is refused.
  const G1Element other = key(3).get_g1();
  // Another key with the same hidden puzzle leads to a synthetic key other than the one curried
  // into the puzzle, which makes the run fail.
  EXPECT_THROW(puzzle.run(solution_for_hidden_puzzle(other, hidden, Program::to(0))), rlvm::EvalError);
  const Program other_hidden = p2_conditions::puzzle_for_conditions(list({}));
  EXPECT_THROW(puzzle.run(solution_for_hidden_puzzle(pk, other_hidden, Program::to(0))), rlvm::EvalError);
}

TEST(StandardSpend, DefaultHiddenPuzzleCannotBeSpent) {
  const G1Element pk = key(4).get_g1();
  try {
    puzzle_for_pk(pk).run(solution_for_hidden_puzzle(pk, DEFAULT_HIDDEN_PUZZLE(), Program::to(0)));
    // Without this, a run that returned normally would let the test pass.
    ADD_FAILURE() << "spent";
  } catch (const rlvm::EvalError& e) {
    // A refused key also throws EvalError. The message shows that the key check passed and the
    // failure came from running the default hidden puzzle, an = without arguments.
    EXPECT_STREQ(e.what(), "= takes exactly 2 arguments");
  }
}

}  // namespace
}  // namespace ruvo::wallet::puzzles
