#pragma once
// The formulas that tie a plot to a challenge of the network: the plot filter,
// the proof-of-space challenge, plot ids, plot public keys with and without
// the taproot part, and the check of a received proof of space. Pure
// functions over 32-byte hashes, BLS12-381 keys and the consensus constants;
// reentrant, any thread.

#include <cstdint>
#include <optional>

#include "qvrx_rs/bls/bls.hpp"
#include "qvrx_rs/records/proof_of_space.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/types/consensus_constants.hpp"

namespace ruvo::types::blockchain_format {

using qvrx_rs::ProofOfSpace;

// std_hash(plot_id || challenge_hash || signage_point).
qvrx_rs::bytes32 calculate_plot_filter_input(const qvrx_rs::bytes32& plot_id, const qvrx_rs::bytes32& challenge_hash,
                                             const qvrx_rs::bytes32& signage_point);

// std_hash of the filter input: SHA-256 applied twice to the same 96 bytes.
qvrx_rs::bytes32 calculate_pos_challenge(const qvrx_rs::bytes32& plot_id, const qvrx_rs::bytes32& challenge_hash,
                                         const qvrx_rs::bytes32& signage_point);

// True when the first `prefix_bits` bits of the filter input are zero (0:
// always, without hashing; 256 or more: only an all-zero input). A negative
// count: ruvo::ValueError.
bool passes_plot_filter(std::int64_t prefix_bits, const qvrx_rs::bytes32& plot_id,
                        const qvrx_rs::bytes32& challenge_hash, const qvrx_rs::bytes32& signage_point);

// NUMBER_ZERO_BITS_PLOT_FILTER lowered by one at each height threshold
// reached (hard fork, then the 128, 64 and 32 filters), never below 0.
std::int64_t calculate_prefix_bits(const ConsensusConstants& constants, qvrx_rs::uint32 height);

// std_hash(bytes(pool_public_key) || bytes(plot_public_key)).
qvrx_rs::bytes32 calculate_plot_id_pk(const qvrx_rs::G1Element& pool_public_key,
                                      const qvrx_rs::G1Element& plot_public_key);
// std_hash(pool_contract_puzzle_hash || bytes(plot_public_key)).
qvrx_rs::bytes32 calculate_plot_id_ph(const qvrx_rs::bytes32& pool_contract_puzzle_hash,
                                      const qvrx_rs::G1Element& plot_public_key);

// The plot id of a proof by its pool key or, without one, its pool contract
// puzzle hash; a proof with both or neither: ruvo::AssertionFailure.
qvrx_rs::bytes32 get_plot_id(const ProofOfSpace& pos);

// key_gen(std_hash(bytes(local_pk + farmer_pk) || bytes(local_pk) || bytes(farmer_pk))).
qvrx_rs::PrivateKey generate_taproot_sk(const qvrx_rs::G1Element& local_pk, const qvrx_rs::G1Element& farmer_pk);

// local_pk + farmer_pk, plus the taproot key's public key when asked for.
qvrx_rs::G1Element generate_plot_public_key(const qvrx_rs::G1Element& local_pk, const qvrx_rs::G1Element& farmer_pk,
                                            bool include_taproot = false);

// The verifier's quality string of the proof for this plot id; nothing when
// the proof does not verify.
std::optional<qvrx_rs::bytes32> get_quality_string(const ProofOfSpace& pos, const qvrx_rs::bytes32& plot_id);

// Checks, in order, the pool fields (exactly one), the plot size against
// MIN_PLOT_SIZE..MAX_PLOT_SIZE, the challenge and the plot filter at
// `height`; a failed check is logged at error level on
// "ruvo.types.blockchain_format.proof_of_space" and gives nothing. Then the
// quality string (nothing, unlogged, when the verifier rejects the proof).
std::optional<qvrx_rs::bytes32> verify_and_get_quality_string(const ProofOfSpace& pos,
                                                              const ConsensusConstants& constants,
                                                              const qvrx_rs::bytes32& original_challenge_hash,
                                                              const qvrx_rs::bytes32& signage_point,
                                                              qvrx_rs::uint32 height);

}  // namespace ruvo::types::blockchain_format
