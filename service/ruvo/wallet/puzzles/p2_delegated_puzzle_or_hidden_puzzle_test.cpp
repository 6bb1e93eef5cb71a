/*
 * Pins the constants of the standard puzzle and checks its two parallel routes against each other:
 * hashes computed from hashes against built puzzles, and secret against public synthetic keys. It
 * also fixes the signed reading of the offset, the serialized shape of solutions, and the results
 * of the key cache once entries have been dropped.
 */
#include "ruvo/wallet/puzzles/p2_delegated_puzzle_or_hidden_puzzle.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/casts.hpp"
#include "ruvo/wallet/puzzles/p2_conditions.hpp"

namespace ruvo::wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle {
namespace {

PrivateKey key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b;
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  // The group order starts with byte 0x73, so a first byte of at most 0x3f is always below it.
  // Seed 8 starts with 248 (0xf8), which the mask turns into 0x38.
  b[0] = static_cast<std::uint8_t>(b[0] & 0x3f);  // below the group order
  return PrivateKey::from_bytes(b);
}

// Puzzle hashes of coins are built on these values. A change in one of them would make the wallet
// compute different addresses for the same keys.
TEST(StandardPuzzle, Constants) {
  EXPECT_EQ(DEFAULT_HIDDEN_PUZZLE_HASH().hex(), "711d6c4e32c92e53179b199484cf8c897542bc57f2b22582799f9d657eec4699");
  EXPECT_EQ(MOD().get_tree_hash().hex(), "e9aaa49f45bad5c889b86ee3341550c155cfdd10c3a6757de618d20612fffd52");
  EXPECT_EQ(QUOTED_MOD_HASH().hex(), "9890a9bd1330fc3c4f4af0de8642dc31b1d525e2b18e0fde4eae079afb1b60a4");
  EXPECT_EQ(MOD().to_bytes().size(), 227u);
  EXPECT_EQ(p2_conditions::MOD().str(), "ff04ffff0101ff0280");
  EXPECT_EQ(p2_conditions::MOD().get_tree_hash().hex(),
            "1c77d7d5efde60a7a1d2d27db6d746bc8e568aea1ef8586ca967a0d60b83cc36");
  EXPECT_EQ(GROUP_ORDER().get_str(), "52435875175126190479447740508185965837690552500527637822603658699938581184513");
}

TEST(StandardPuzzle, HashesFromHashesMatchTheBuiltPuzzles) {
  // A hidden puzzle other than the default shows that the hash really enters the result.
  const bytes32 other_hidden = Program::to(rlvm::list({1, 2, 3})).get_tree_hash();
  for (std::uint8_t seed : {1, 2, 3}) {
    const G1Element pk = key(seed).get_g1();
    EXPECT_EQ(puzzle_hash_for_pk(pk), puzzle_for_pk(pk).get_tree_hash());
    EXPECT_EQ(puzzle_hash_for_public_key_and_hidden_puzzle_hash(pk, other_hidden),
              puzzle_for_public_key_and_hidden_puzzle_hash(pk, other_hidden).get_tree_hash());
    EXPECT_EQ(puzzle_for_public_key_and_hidden_puzzle(pk, DEFAULT_HIDDEN_PUZZLE()), puzzle_for_pk(pk));
    // The puzzle is MOD curried with the 48-byte synthetic key.
    const auto [mod, args] = puzzle_for_pk(pk).uncurry();
    EXPECT_EQ(mod, MOD());
    const auto synthetic = calculate_synthetic_public_key(pk, DEFAULT_HIDDEN_PUZZLE_HASH()).to_bytes();
    EXPECT_EQ(args, Program::to(rlvm::list({ruvo::Bytes(synthetic.begin(), synthetic.end())})));
  }
}

TEST(StandardPuzzle, SyntheticKeysBelongTogether) {
  const bytes32 hidden = DEFAULT_HIDDEN_PUZZLE_HASH();
  for (std::uint8_t seed : {4, 5}) {
    const PrivateKey sk = key(seed);
    // The two sides reach the key by different arithmetic, one adding scalars modulo the group
    // order and the other adding curve points.
    EXPECT_EQ(calculate_synthetic_secret_key(sk, hidden).get_g1(), calculate_synthetic_public_key(sk.get_g1(), hidden));
    // Asked again (from the cache), the same keys.
    EXPECT_EQ(calculate_synthetic_secret_key(sk, hidden).get_g1(), calculate_synthetic_public_key(sk.get_g1(), hidden));
  }
}

// Only digests with the top bit set tell the signed and unsigned readings apart, so hidden puzzle
// hashes are tried until one gives such a digest. The final check keeps the test from passing
// without having met that case.
TEST(StandardPuzzle, OffsetReadsTheDigestSigned) {
  const G1Element pk = key(6).get_g1();
  const auto pk_bytes = pk.to_bytes();
  bool seen_negative = false;
  for (int i = 0; i < 64 && !seen_negative; ++i) {
    const bytes32 hidden = Program::to(i).get_tree_hash();
    const crypto::Sha256Digest digest = crypto::sha256({crypto::ByteSpan(pk_bytes), hidden.view()});
    const mpz_class offset = calculate_synthetic_offset(pk, hidden);
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, GROUP_ORDER());
    mpz_class unsigned_value;
    mpz_import(unsigned_value.get_mpz_t(), 32, 1, 1, 1, 0, digest.data());
    if (digest[0] >= 0x80) {
      seen_negative = true;
      mpz_class two_256;
      mpz_ui_pow_ui(two_256.get_mpz_t(), 2, 256);
      mpz_class expected;
      // Subtracting 2^256 gives the two's complement value. In one byte, 0xf0 is 240 unsigned and
      // 240 - 256 = -16 signed.
      const mpz_class shifted = unsigned_value - two_256;
      mpz_fdiv_r(expected.get_mpz_t(), shifted.get_mpz_t(), GROUP_ORDER().get_mpz_t());
      EXPECT_EQ(offset, expected);
      // The order does not divide 2^256, so the two readings cannot agree after reduction.
      EXPECT_NE(offset, unsigned_value % GROUP_ORDER());
    } else {
      EXPECT_EQ(offset, unsigned_value % GROUP_ORDER());
    }
  }
  EXPECT_TRUE(seen_negative);
}

TEST(StandardPuzzle, SolutionShapes) {
  const Program p = Program::to(rlvm::list({1, 2}));
  const Program s = Program::to(rlvm::list({"s"}));
  // In the serialized form ff opens a pair and 80 is the empty atom, which also ends a list. The
  // leading ff80 is thus the empty first element.
  EXPECT_EQ(solution_for_delegated_puzzle(p, s).str(), "ff80ff" + p.str() + "ff" + s.str() + "80");
  const G1Element pk = key(7).get_g1();
  // The prefix b0 is 0x80 + 48, the length mark of a 48-byte atom.
  EXPECT_EQ(solution_for_hidden_puzzle(pk, DEFAULT_HIDDEN_PUZZLE(), s).str(),
            "ffb0" + qvrx_rs::bytes_to_hex(pk.to_bytes()) + "ffff0980ff" + s.str() + "80");
}

TEST(StandardPuzzle, CachedKeysStayRightAfterEviction) {
  const G1Element pk = key(8).get_g1();
  const bytes32 hidden = DEFAULT_HIDDEN_PUZZLE_HASH();
  const G1Element first = calculate_synthetic_public_key(pk, hidden);
  // The cache holds 1000 entries, so 1000 newer ones push the first key out. The last call has to
  // compute it afresh.
  for (int i = 0; i < 1000; ++i) calculate_synthetic_public_key(pk, Program::to(i + 1000).get_tree_hash());
  EXPECT_EQ(calculate_synthetic_public_key(pk, hidden), first);
}

}  // namespace
}  // namespace ruvo::wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle
