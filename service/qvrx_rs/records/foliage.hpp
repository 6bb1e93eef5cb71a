#pragma once
// The foliage records that a farmer signs for a block: the block data
// (FoliageBlockData, with the pool target and the farmer's reward address)
// and, for a transaction block, its summary (FoliageTransactionBlock, 168
// bytes). Carried whole in signature requests; this system never signs or
// checks them.
//
// Binary form: the fields in declared order; the optional pool signature is
// a presence byte then 96 bytes. A G2 point is checked when parsed.

#include <optional>

#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/records/pool_target.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {

struct FoliageBlockData {
  bytes32 unfinished_reward_block_hash;
  PoolTarget pool_target;
  std::optional<G2Element> pool_signature;  // absent when the pool target is a contract's
  bytes32 farmer_reward_puzzle_hash;
  bytes32 extension_data;
};
RUVO_STREAMABLE(FoliageBlockData, unfinished_reward_block_hash, pool_target, pool_signature,
                farmer_reward_puzzle_hash, extension_data)

struct FoliageTransactionBlock {
  bytes32 prev_transaction_block_hash;
  uint64 timestamp;  // whole seconds since the epoch
  bytes32 filter_hash;
  bytes32 additions_root;
  bytes32 removals_root;
  bytes32 transactions_info_hash;
};
RUVO_STREAMABLE(FoliageTransactionBlock, prev_transaction_block_hash, timestamp, filter_hash, additions_root,
                removals_root, transactions_info_hash)

}  // namespace qvrx_rs
