#pragma once
// The records of a challenge block and of a finished sub-slot of the three
// VDF chains (challenge, infused challenge, reward), with the proofs of the
// sub-slot's VDFs. Carried whole in messages; this system never builds
// chains from them or checks them.
//
// Binary form of each: the fields in declared order, optional fields as a
// presence byte then the value. G2 points are checked when parsed.

#include <optional>

#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/records/vdf.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {

// The challenge-chain part of a block: its proof, the VDF and signature at
// its signage point (the VDF absent at a sub-slot's first one) and the VDF
// at its infusion point.
struct ChallengeBlockInfo {
  ProofOfSpace proof_of_space;
  std::optional<VDFInfo> challenge_chain_sp_vdf;
  G2Element challenge_chain_sp_signature;
  VDFInfo challenge_chain_ip_vdf;
};
RUVO_STREAMABLE(ChallengeBlockInfo, proof_of_space, challenge_chain_sp_vdf, challenge_chain_sp_signature,
                challenge_chain_ip_vdf)

// The end of a challenge-chain sub-slot. The last three fields are present
// only where a sub-epoch ends or the difficulty changes.
struct ChallengeChainSubSlot {
  VDFInfo challenge_chain_end_of_slot_vdf;
  std::optional<bytes32> infused_challenge_chain_sub_slot_hash;
  std::optional<bytes32> subepoch_summary_hash;
  std::optional<uint64> new_sub_slot_iters;
  std::optional<uint64> new_difficulty;
};
RUVO_STREAMABLE(ChallengeChainSubSlot, challenge_chain_end_of_slot_vdf, infused_challenge_chain_sub_slot_hash,
                subepoch_summary_hash, new_sub_slot_iters, new_difficulty)

struct InfusedChallengeChainSubSlot {
  VDFInfo infused_challenge_chain_end_of_slot_vdf;
};
RUVO_STREAMABLE(InfusedChallengeChainSubSlot, infused_challenge_chain_end_of_slot_vdf)

struct RewardChainSubSlot {
  VDFInfo end_of_slot_vdf;
  bytes32 challenge_chain_sub_slot_hash;
  std::optional<bytes32> infused_challenge_chain_sub_slot_hash;
  uint8 deficit;  // blocks still needed before the challenge chain may be infused
};
RUVO_STREAMABLE(RewardChainSubSlot, end_of_slot_vdf, challenge_chain_sub_slot_hash,
                infused_challenge_chain_sub_slot_hash, deficit)

struct SubSlotProofs {
  VDFProof challenge_chain_slot_proof;
  std::optional<VDFProof> infused_challenge_chain_slot_proof;
  VDFProof reward_chain_slot_proof;
};
RUVO_STREAMABLE(SubSlotProofs, challenge_chain_slot_proof, infused_challenge_chain_slot_proof,
                reward_chain_slot_proof)

}  // namespace qvrx_rs
