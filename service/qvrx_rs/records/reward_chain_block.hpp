#pragma once
// RewardChainBlockUnfinished: the reward-chain part of a block before its
// infusion, which the pool may send along with a signature request. This
// system decodes it and does not use it.
//
// Binary form, in field order: total_iters (16 bytes), signage_point_index
// (1), pos_ss_cc_challenge_hash (32), proof_of_space (its own form),
// challenge_chain_sp_vdf (presence byte, then a VDFInfo), challenge_chain_sp_
// signature (96), reward_chain_sp_vdf (presence byte, then a VDFInfo),
// reward_chain_sp_signature (96). The sp VDFs are absent at the first
// signage point of a sub-slot. G1/G2 points are checked when parsed.

#include <optional>

#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/records/vdf.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {

struct RewardChainBlockUnfinished {
  uint128 total_iters;
  uint8 signage_point_index;
  bytes32 pos_ss_cc_challenge_hash;
  ProofOfSpace proof_of_space;
  std::optional<VDFInfo> challenge_chain_sp_vdf;
  G2Element challenge_chain_sp_signature;
  std::optional<VDFInfo> reward_chain_sp_vdf;
  G2Element reward_chain_sp_signature;
};
RUVO_STREAMABLE(RewardChainBlockUnfinished, total_iters, signage_point_index, pos_ss_cc_challenge_hash,
                proof_of_space, challenge_chain_sp_vdf, challenge_chain_sp_signature, reward_chain_sp_vdf,
                reward_chain_sp_signature)

}  // namespace qvrx_rs
