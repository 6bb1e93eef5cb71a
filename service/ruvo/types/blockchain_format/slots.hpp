#pragma once
// The sub-slot records of the chain, under this module's name.

#include "qvrx_rs/records/slots.hpp"

namespace ruvo::types::blockchain_format {

using qvrx_rs::ChallengeBlockInfo;
using qvrx_rs::ChallengeChainSubSlot;
using qvrx_rs::InfusedChallengeChainSubSlot;
using qvrx_rs::RewardChainSubSlot;
using qvrx_rs::SubSlotProofs;

}  // namespace ruvo::types::blockchain_format
