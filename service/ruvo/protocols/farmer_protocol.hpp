#pragma once
// The farmer protocol's message records. Of these only FarmingInfo travels in
// this service: the harvester's report on each signage point it handled,
// sent to the pool as a one-way `farming_info` message after its proofs. The
// others complete the vocabulary that the message types name.
//
// Immutable streamable records; chain records and BLS points are carried in
// their own binary forms.

#include <optional>

#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/records/classgroup.hpp"
#include "qvrx_rs/records/foliage.hpp"
#include "qvrx_rs/records/pool_target.hpp"
#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/records/reward_chain_block.hpp"
#include "qvrx_rs/records/slots.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::protocols {

struct SPSubSlotSourceData {
  qvrx_rs::ChallengeChainSubSlot cc_sub_slot;
  qvrx_rs::RewardChainSubSlot rc_sub_slot;
};
RUVO_STREAMABLE(SPSubSlotSourceData, cc_sub_slot, rc_sub_slot)

struct SPVDFSourceData {
  qvrx_rs::ClassgroupElement cc_vdf;
  qvrx_rs::ClassgroupElement rc_vdf;
};
RUVO_STREAMABLE(SPVDFSourceData, cc_vdf, rc_vdf)

struct SignagePointSourceData {
  std::optional<SPSubSlotSourceData> sub_slot_data;
  std::optional<SPVDFSourceData> vdf_data;
};
RUVO_STREAMABLE(SignagePointSourceData, sub_slot_data, vdf_data)

struct NewSignagePoint {
  qvrx_rs::bytes32 challenge_hash;
  qvrx_rs::bytes32 challenge_chain_sp;
  qvrx_rs::bytes32 reward_chain_sp;
  qvrx_rs::uint64 difficulty;
  qvrx_rs::uint64 sub_slot_iters;
  qvrx_rs::uint8 signage_point_index;
  qvrx_rs::uint32 peak_height;
  std::optional<SignagePointSourceData> sp_source_data;
};
RUVO_STREAMABLE(NewSignagePoint, challenge_hash, challenge_chain_sp, reward_chain_sp, difficulty, sub_slot_iters,
                signage_point_index, peak_height, sp_source_data)

struct DeclareProofOfSpace {
  qvrx_rs::bytes32 challenge_hash;
  qvrx_rs::bytes32 challenge_chain_sp;
  qvrx_rs::uint8 signage_point_index;
  qvrx_rs::bytes32 reward_chain_sp;
  qvrx_rs::ProofOfSpace proof_of_space;
  qvrx_rs::G2Element challenge_chain_sp_signature;
  qvrx_rs::G2Element reward_chain_sp_signature;
  qvrx_rs::bytes32 farmer_puzzle_hash;
  std::optional<qvrx_rs::PoolTarget> pool_target;
  std::optional<qvrx_rs::G2Element> pool_signature;
  bool include_signature_source_data = false;
};
RUVO_STREAMABLE(DeclareProofOfSpace, challenge_hash, challenge_chain_sp, signage_point_index, reward_chain_sp,
                proof_of_space, challenge_chain_sp_signature, reward_chain_sp_signature, farmer_puzzle_hash,
                pool_target, pool_signature, include_signature_source_data)

struct RequestSignedValues {
  qvrx_rs::bytes32 quality_string;
  qvrx_rs::bytes32 foliage_block_data_hash;
  qvrx_rs::bytes32 foliage_transaction_block_hash;
  std::optional<qvrx_rs::FoliageBlockData> foliage_block_data;
  std::optional<qvrx_rs::FoliageTransactionBlock> foliage_transaction_block_data;
  std::optional<qvrx_rs::RewardChainBlockUnfinished> rc_block_unfinished;
};
RUVO_STREAMABLE(RequestSignedValues, quality_string, foliage_block_data_hash, foliage_transaction_block_hash,
                foliage_block_data, foliage_transaction_block_data, rc_block_unfinished)

struct SignedValues {
  qvrx_rs::bytes32 quality_string;
  qvrx_rs::G2Element foliage_block_data_signature;
  qvrx_rs::G2Element foliage_transaction_block_signature;
};
RUVO_STREAMABLE(SignedValues, quality_string, foliage_block_data_signature, foliage_transaction_block_signature)

// The harvester's report on one signage point; always 92 bytes.
struct FarmingInfo {
  qvrx_rs::bytes32 challenge_hash;
  qvrx_rs::bytes32 sp_hash;
  qvrx_rs::uint64 timestamp;    // whole seconds since the epoch
  qvrx_rs::uint32 passed;       // plots that passed the plot filter
  qvrx_rs::uint32 proofs;       // proofs found and sent
  qvrx_rs::uint32 total_plots;  // plots tested against the filter
  qvrx_rs::uint64 lookup_time;  // microseconds, the fraction dropped
};
RUVO_STREAMABLE(FarmingInfo, challenge_hash, sp_hash, timestamp, passed, proofs, total_plots, lookup_time)

}  // namespace ruvo::protocols
