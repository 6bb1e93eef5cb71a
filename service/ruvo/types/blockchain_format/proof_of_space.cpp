/*
 * Decides whether a proof of space belongs to a challenge and yields its quality string. The plot
 * id is hashed from the proof's keys or puzzle hash; that id, the challenge hash and the signage
 * point give the filter input, whose hash must equal the challenge in the proof and whose leading
 * bits must be zero. Only a proof that meets both goes on to the verifier. No state is shared but
 * a logger; the full check reports a failed step by logging and returning nothing, while some
 * helpers throw.
 */
#include "ruvo/types/blockchain_format/proof_of_space.hpp"

#include <algorithm>
#include <array>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "qvrxpos/verifier.hpp"
#include "ruvo/util/hash.hpp"

namespace ruvo::types::blockchain_format {

using qvrx_rs::bytes32;
using qvrx_rs::G1Element;

namespace {

const Logger& log() {
  static const Logger logger = ruvo::get_logger("ruvo.types.blockchain_format.proof_of_space");
  return logger;
}

// Joins the parts in argument order with no separator or length, so swapped arguments give another
// hash. The parts passed here are hashes and keys of fixed width, which keeps the boundaries
// unambiguous.
template <class... Parts>
bytes32 hash_of(const Parts&... parts) {
  ruvo::Bytes message;
  (message.insert(message.end(), std::begin(parts), std::end(parts)), ...);
  return util::std_hash(ruvo::ByteView(message));
}

}  // namespace

bytes32 calculate_plot_filter_input(const bytes32& plot_id, const bytes32& challenge_hash, const bytes32& signage_point) {
  return hash_of(plot_id, challenge_hash, signage_point);
}

bytes32 calculate_pos_challenge(const bytes32& plot_id, const bytes32& challenge_hash, const bytes32& signage_point) {
  return util::std_hash(calculate_plot_filter_input(plot_id, challenge_hash, signage_point).view());
}

bool passes_plot_filter(std::int64_t prefix_bits, const bytes32& plot_id, const bytes32& challenge_hash,
                        const bytes32& signage_point) {
  if (prefix_bits < 0) throw ruvo::ValueError("negative prefix bits " + std::to_string(prefix_bits));
  if (prefix_bits == 0) return true;
  const bytes32 input = calculate_plot_filter_input(plot_id, challenge_hash, signage_point);
  // Capping at 256 keeps the index in range: 300 becomes 256, so whole is 32 and rest is 0, and
  // the function returns before input[32] could be read.
  const std::int64_t bits = std::min<std::int64_t>(prefix_bits, 256);
  const std::size_t whole = static_cast<std::size_t>(bits / 8);
  for (std::size_t i = 0; i < whole; ++i)
    if (input[i] != 0) return false;
  const int rest = static_cast<int>(bits % 8);
  if (rest == 0) return true;
  // The remaining bits are the high ones of the next byte. For 9 bits, whole is 1 and rest is 1:
  // byte 1 is shifted right by 7, so 7f passes and 80 does not.
  return (input[whole] >> (8 - rest)) == 0;
}

std::int64_t calculate_prefix_bits(const ConsensusConstants& constants, qvrx_rs::uint32 height) {
  std::int64_t prefix_bits = constants.NUMBER_ZERO_BITS_PLOT_FILTER.value();
  // The latest threshold is tested first because the first match wins; each number is the full
  // reduction, not a further step. Starting from 9, a height that reaches the 64 threshold but not
  // the 32 one gives 6.
  if (height >= constants.PLOT_FILTER_32_HEIGHT)
    prefix_bits -= 4;
  else if (height >= constants.PLOT_FILTER_64_HEIGHT)
    prefix_bits -= 3;
  else if (height >= constants.PLOT_FILTER_128_HEIGHT)
    prefix_bits -= 2;
  else if (height >= constants.HARD_FORK_HEIGHT)
    prefix_bits -= 1;
  // The count is signed, so 3 - 4 is -1 here and becomes 0.
  return std::max<std::int64_t>(0, prefix_bits);
}

bytes32 calculate_plot_id_pk(const G1Element& pool_public_key, const G1Element& plot_public_key) {
  return hash_of(pool_public_key.to_bytes(), plot_public_key.to_bytes());
}

bytes32 calculate_plot_id_ph(const bytes32& pool_contract_puzzle_hash, const G1Element& plot_public_key) {
  return hash_of(pool_contract_puzzle_hash, plot_public_key.to_bytes());
}

bytes32 get_plot_id(const ProofOfSpace& pos) {
  if (pos.pool_public_key && pos.pool_contract_puzzle_hash) throw ruvo::AssertionFailure();
  if (!pos.pool_public_key) {
    if (!pos.pool_contract_puzzle_hash) throw ruvo::AssertionFailure();
    return calculate_plot_id_ph(*pos.pool_contract_puzzle_hash, pos.plot_public_key);
  }
  return calculate_plot_id_pk(*pos.pool_public_key, pos.plot_public_key);
}

qvrx_rs::PrivateKey generate_taproot_sk(const G1Element& local_pk, const G1Element& farmer_pk) {
  // The sum is the same in either key order; the two single keys after it make the seed depend on
  // which one is local.
  const bytes32 seed = hash_of((local_pk + farmer_pk).to_bytes(), local_pk.to_bytes(), farmer_pk.to_bytes());
  return qvrx_rs::AugSchemeMPL::key_gen(seed.view());
}

G1Element generate_plot_public_key(const G1Element& local_pk, const G1Element& farmer_pk, bool include_taproot) {
  if (!include_taproot) return local_pk + farmer_pk;
  return (local_pk + farmer_pk) + generate_taproot_sk(local_pk, farmer_pk).get_g1();
}

std::optional<bytes32> get_quality_string(const ProofOfSpace& pos, const bytes32& plot_id) {
  const qvrxpos::Verifier verifier;
  // The challenge is used as it stands; that it belongs to plot_id is checked only in
  // verify_and_get_quality_string.
  const ruvo::Bytes quality = verifier.validate_proof(plot_id.array(), pos.size.value(), pos.challenge.array(), pos.proof);
  if (quality.empty()) return std::nullopt;
  return bytes32(quality);
}

std::optional<bytes32> verify_and_get_quality_string(const ProofOfSpace& pos, const ConsensusConstants& constants,
                                                     const bytes32& original_challenge_hash,
                                                     const bytes32& signage_point, qvrx_rs::uint32 height) {
  // The two pool field checks must come before get_plot_id, which throws for the same cases; here
  // they give nothing instead.
  if (!pos.pool_public_key && !pos.pool_contract_puzzle_hash) {
    log()->error("Expected pool public key or pool contract puzzle hash but got neither");
    return std::nullopt;
  }
  if (pos.pool_public_key && pos.pool_contract_puzzle_hash) {
    log()->error("Expected pool public key or pool contract puzzle hash but got both");
    return std::nullopt;
  }
  if (pos.size < constants.MIN_PLOT_SIZE) {
    log()->error("Plot size is lower than the minimum");
    return std::nullopt;
  }
  if (pos.size > constants.MAX_PLOT_SIZE) {
    log()->error("Plot size is higher than the maximum");
    return std::nullopt;
  }
  const bytes32 plot_id = get_plot_id(pos);
  if (calculate_pos_challenge(plot_id, original_challenge_hash, signage_point) != pos.challenge) {
    log()->error("Calculated pos challenge doesn't match the provided one");
    return std::nullopt;
  }
  const std::int64_t prefix_bits = calculate_prefix_bits(constants, height);
  if (!passes_plot_filter(prefix_bits, plot_id, original_challenge_hash, signage_point)) {
    log()->error("Did not pass the plot filter");
    return std::nullopt;
  }
  return get_quality_string(pos, plot_id);
}

}  // namespace ruvo::types::blockchain_format
