#pragma once
// ProofOfSpace: a plot's proof for one challenge, as the harvester builds it
// from a qualifying quality and the pool reads it.
//
// Binary form, in this order with nothing between the fields: challenge (32
// bytes); pool_public_key (presence byte, then 48 bytes); pool_contract_
// puzzle_hash (presence byte, then 32 bytes); plot_public_key (48 bytes);
// size (1 byte, the plot's k); proof (4-byte big-endian length, then the
// bytes). A plot is tied to either a pool key or a pool contract, so exactly
// one of the two optional fields is normally present; the record itself does
// not insist. Parsing checks every G1 point (on the curve, in the subgroup)
// and throws ruvo::ValueError for a bad or cut-off one; other short input and
// bytes left over fail with ruvo::AssertionFailure (util::from_bytes).

#include <optional>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace qvrx_rs {

struct ProofOfSpace {
  bytes32 challenge;
  std::optional<G1Element> pool_public_key;
  std::optional<bytes32> pool_contract_puzzle_hash;
  G1Element plot_public_key;
  uint8 size;
  ruvo::Bytes proof;
};
RUVO_STREAMABLE(ProofOfSpace, challenge, pool_public_key, pool_contract_puzzle_hash, plot_public_key, size, proof)

}  // namespace qvrx_rs
