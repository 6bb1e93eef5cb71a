#pragma once
// The constants of the Ruvo main network.
//
// DEFAULT_CONSTANTS carries the SHA-256 of empty input as its genesis
// challenge; the service replaces it with the main network's one
// (replace_str_to_bytes). Both values are made on first use, never change
// afterwards, and may be read from any thread.

#include <string_view>

#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/consensus/constants.hpp"
#include "ruvo/types/consensus_constants.hpp"

namespace ruvo::consensus {

// The main network's genesis challenge, the base of the signature-data
// fields: ccd5bb71183532bff220ba46c268991a3ff07eb358e8255a65c30a2dce0e5fbb.
const qvrx_rs::bytes32& AGG_SIG_DATA();

const types::ConsensusConstants& DEFAULT_CONSTANTS();

// For "testnet11" without an entry SOFT_FORK6_HEIGHT, adds it with 2000000;
// otherwise changes nothing.
void update_testnet_overrides(std::string_view network_id, ConstantOverrides& overrides);

}  // namespace ruvo::consensus
