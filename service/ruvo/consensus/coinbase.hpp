#pragma once
// Reward coins of a block, and the puzzle hash that receives a reward.
// The parent id of a reward coin is 16 bytes of the genesis challenge (the
// first half for the pool's coin, the second for the farmer's) followed by
// the block height as a 16-byte big-endian number. Pure functions; any thread.

#include "qvrx_rs/bls/bls.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/types/blockchain_format/coin.hpp"

namespace ruvo::consensus {

using qvrx_rs::bytes32;
using types::blockchain_format::Coin;

// The standard puzzle hash of a public key (the default hidden puzzle).
bytes32 create_puzzlehash_for_pk(const qvrx_rs::G1Element& pub_key);

bytes32 pool_parent_id(qvrx_rs::uint32 block_height, const bytes32& genesis_challenge);
bytes32 farmer_parent_id(qvrx_rs::uint32 block_height, const bytes32& genesis_challenge);
Coin create_pool_coin(qvrx_rs::uint32 block_height, const bytes32& puzzle_hash, qvrx_rs::uint64 reward,
                      const bytes32& genesis_challenge);
Coin create_farmer_coin(qvrx_rs::uint32 block_height, const bytes32& puzzle_hash, qvrx_rs::uint64 reward,
                        const bytes32& genesis_challenge);

}  // namespace ruvo::consensus
