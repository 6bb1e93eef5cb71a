#pragma once
// The iterations a proof requires, and where signage points and infusion
// points lie inside a sub-slot. Every computation is on exact integers: no
// floating point, no wrap-around; a result that does not fit its uint64
// fails with the uint64 range error. Values from the pool (plot sizes,
// sub-slot iterations, indexes) that the formulas cannot take raise
// ruvo::ValueError or ruvo::AssertionFailure, so a caller can skip the one
// plot or signage point. Stateless; any thread.

#include <cstdint>

#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/types/consensus_constants.hpp"

namespace ruvo::consensus {

// max(1, floor(difficulty * difficulty_constant_factor * Q /
// (2^256 * _expected_plot_size(size)))) with Q the big-endian value of
// std_hash(quality_string || cc_sp_output_hash). A size below 1 or above 58:
// ruvo::ValueError; a quotient from 2^64 on: the uint64 range error.
qvrx_rs::uint64 calculate_iterations_quality(qvrx_rs::uint128 difficulty_constant_factor,
                                             const qvrx_rs::bytes32& quality_string, std::int64_t size,
                                             qvrx_rs::uint64 difficulty, const qvrx_rs::bytes32& cc_sp_output_hash);

// The same after the hashing step: Q is the big-endian value of
// `sp_quality_string` itself.
qvrx_rs::uint64 iterations_from_sp_quality(qvrx_rs::uint128 difficulty_constant_factor,
                                           const qvrx_rs::bytes32& sp_quality_string, std::int64_t size,
                                           qvrx_rs::uint64 difficulty);

// sub_slot_iters / NUM_SPS_SUB_SLOT. Not a multiple: ruvo::AssertionFailure;
// constants with no signage points: ruvo::ValueError.
qvrx_rs::uint64 calculate_sp_interval_iters(const types::ConsensusConstants& constants,
                                            qvrx_rs::uint64 sub_slot_iters);

// The interval times the index; an index from NUM_SPS_SUB_SLOT on:
// ruvo::ValueError "SP index too high".
qvrx_rs::uint64 calculate_sp_iters(const types::ConsensusConstants& constants, qvrx_rs::uint64 sub_slot_iters,
                                   qvrx_rs::uint8 signage_point_index);

// Whether the index lies in the last NUM_SP_INTERVALS_EXTRA intervals;
// ruvo::ValueError "SP index too high" from NUM_SPS_SUB_SLOT on.
bool is_overflow_block(const types::ConsensusConstants& constants, qvrx_rs::uint8 signage_point_index);

// (sp_iters + NUM_SP_INTERVALS_EXTRA * interval + required_iters) mod
// sub_slot_iters. ruvo::ValueError "Invalid sp iters <sp> for this ssi <ssi>"
// and "Required iters <r> is not below the sp interval iters <i> <ssi> or not
// >0."; sub_slot_iters 0: ruvo::ValueError "integer modulo by zero".
qvrx_rs::uint64 calculate_ip_iters(const types::ConsensusConstants& constants, qvrx_rs::uint64 sub_slot_iters,
                                   qvrx_rs::uint8 signage_point_index, qvrx_rs::uint64 required_iters);

}  // namespace ruvo::consensus
