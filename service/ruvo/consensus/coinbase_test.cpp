/*
 * Checks the parent id layout byte by byte, then that the coins carry those ids, and last that the
 * key's puzzle hash agrees with hashing the full puzzle.
 */
#include "ruvo/consensus/coinbase.hpp"

#include <gtest/gtest.h>

#include "ruvo/wallet/puzzles/p2_delegated_puzzle_or_hidden_puzzle.hpp"

namespace ruvo::consensus {
namespace {

bytes32 challenge() {
  std::array<std::uint8_t, 32> b;
  // Gives 0xA0 to 0xBF, all distinct and non-zero, so swapped halves or a challenge byte leaking
  // into the zero padding would show.
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  return bytes32(b);
}

TEST(Coinbase, ParentIds) {
  const bytes32 g = challenge();
  const struct {
    // The heights cover zero, one, the largest uint32, and a value with four different bytes that
    // exposes a wrong byte order.
    std::uint32_t height;
    std::array<std::uint8_t, 4> tail;
  } cases[] = {{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 1}}, {4294967295u, {0xff, 0xff, 0xff, 0xff}}, {0x01020304, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    const bytes32 pool = pool_parent_id(qvrx_rs::uint32(c.height), g);
    const bytes32 farmer = farmer_parent_id(qvrx_rs::uint32(c.height), g);
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(pool[i], g[i]);
      EXPECT_EQ(farmer[i], g[16 + i]);
    }
    for (std::size_t i = 16; i < 28; ++i) {
      EXPECT_EQ(pool[i], 0);
      EXPECT_EQ(farmer[i], 0);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(pool[28 + i], c.tail[i]);
      EXPECT_EQ(farmer[28 + i], c.tail[i]);
    }
  }
}

TEST(Coinbase, RewardCoins) {
  const bytes32 g = challenge();
  const bytes32 ph = bytes32::from_hexstr(std::string(64, 'c'));
  const Coin pool = create_pool_coin(qvrx_rs::uint32(7), ph, qvrx_rs::uint64(1750), g);
  const Coin farmer = create_farmer_coin(qvrx_rs::uint32(7), ph, qvrx_rs::uint64(1750), g);
  EXPECT_EQ(pool.parent_coin_info, pool_parent_id(qvrx_rs::uint32(7), g));
  EXPECT_EQ(farmer.parent_coin_info, farmer_parent_id(qvrx_rs::uint32(7), g));
  EXPECT_EQ(pool.puzzle_hash, ph);
  EXPECT_EQ(farmer.amount, qvrx_rs::uint64(1750));
  // Height, puzzle hash and amount are equal here, so only the parent id can keep the two names
  // apart.
  EXPECT_NE(pool.name(), farmer.name());
}

TEST(Coinbase, RewardPuzzleHashIsTheStandardPuzzleHash) {
  std::array<std::uint8_t, 32> secret{};
  secret[31] = 42;
  const qvrx_rs::G1Element pk = qvrx_rs::PrivateKey::from_bytes(secret).get_g1();
  // Compares the direct hash computation with the tree hash of the puzzle actually built for the
  // key.
  EXPECT_EQ(create_puzzlehash_for_pk(pk),
            wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle::puzzle_for_pk(pk).get_tree_hash());
}

}  // namespace
}  // namespace ruvo::consensus
