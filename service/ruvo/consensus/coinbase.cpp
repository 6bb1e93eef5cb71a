/*
 * Makes the two reward coins of a block through one helper that lays out the parent id. The pool
 * and farmer functions differ only in the offset they pass to it.
 */
#include "ruvo/consensus/coinbase.hpp"

#include <algorithm>
#include <array>

#include "ruvo/wallet/puzzles/p2_delegated_puzzle_or_hidden_puzzle.hpp"

namespace ruvo::consensus {

namespace {
// Reads 16 bytes from `offset` on without a bounds check, so an offset above 16 would run past the
// challenge.
bytes32 parent_id(qvrx_rs::uint32 block_height, const bytes32& genesis_challenge, std::size_t offset) {
  // Zeroed so that bytes 16 to 27 stay 0 above the four-byte height.
  std::array<std::uint8_t, 32> out{};
  std::copy(genesis_challenge.begin() + offset, genesis_challenge.begin() + offset + 16, out.begin());
  std::uint32_t height = block_height.value();
  // Fills from the last byte backwards: height 0x01020304 ends as 1, 2, 3, 4 in bytes 28 to 31.
  for (int i = 31; i >= 28; --i, height >>= 8) out[i] = static_cast<std::uint8_t>(height & 0xff);
  return bytes32(out);
}
}  // namespace

bytes32 create_puzzlehash_for_pk(const qvrx_rs::G1Element& pub_key) {
  return wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle::puzzle_hash_for_pk(pub_key);
}

bytes32 pool_parent_id(qvrx_rs::uint32 block_height, const bytes32& genesis_challenge) {
  return parent_id(block_height, genesis_challenge, 0);
}

bytes32 farmer_parent_id(qvrx_rs::uint32 block_height, const bytes32& genesis_challenge) {
  return parent_id(block_height, genesis_challenge, 16);
}

Coin create_pool_coin(qvrx_rs::uint32 block_height, const bytes32& puzzle_hash, qvrx_rs::uint64 reward,
                      const bytes32& genesis_challenge) {
  return Coin{pool_parent_id(block_height, genesis_challenge), puzzle_hash, reward};
}

Coin create_farmer_coin(qvrx_rs::uint32 block_height, const bytes32& puzzle_hash, qvrx_rs::uint64 reward,
                        const bytes32& genesis_challenge) {
  return Coin{farmer_parent_id(block_height, genesis_challenge), puzzle_hash, reward};
}

}  // namespace ruvo::consensus
