/*
 * Turns a proof's quality into required iterations, and signage point indexes into positions
 * within a sub-slot. The quality path hashes, then divides with GMP integers. The position path
 * builds up from the interval length to the signage point and then to the infusion point, so
 * calculate_ip_iters inherits the checks of the functions below it. Its required_iters must be
 * below one interval, which the quality path does not ensure.
 */
#include "ruvo/consensus/pot_iterations.hpp"

#include <string>

#include <gmpxx.h>

#include "base/error_kinds.hpp"
#include "ruvo/consensus/pos_quality.hpp"
#include "ruvo/util/hash.hpp"

namespace ruvo::consensus {

namespace {

// Most significant byte first, in one-byte words: bytes ending in 1, 2 with zeros before them give
// 258.
mpz_class big_endian(const qvrx_rs::bytes32& bytes) {
  mpz_class out;
  mpz_import(out.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return out;
}

std::string text(std::uint64_t v) { return std::to_string(v); }

}  // namespace

qvrx_rs::uint64 calculate_iterations_quality(qvrx_rs::uint128 difficulty_constant_factor,
                                             const qvrx_rs::bytes32& quality_string, std::int64_t size,
                                             qvrx_rs::uint64 difficulty, const qvrx_rs::bytes32& cc_sp_output_hash) {
  // The order of the two parts is fixed: swapping them gives a different hash and so different
  // iterations.
  ruvo::Bytes message = quality_string.to_bytes();
  message.insert(message.end(), cc_sp_output_hash.begin(), cc_sp_output_hash.end());
  return iterations_from_sp_quality(difficulty_constant_factor, util::std_hash(ruvo::ByteView(message)), size,
                                    difficulty);
}

qvrx_rs::uint64 iterations_from_sp_quality(qvrx_rs::uint128 difficulty_constant_factor,
                                           const qvrx_rs::bytes32& sp_quality_string, std::int64_t size,
                                           qvrx_rs::uint64 difficulty) {
  // Checked first, so that a size no plot can have fails as such.
  const mpz_class expected_size = mpz_class(qvrx_rs::to_mpz(_expected_plot_size(size)));
  // Up to 64 + 128 + 256 = 448 bits, hence GMP.
  const mpz_class numerator =
      qvrx_rs::to_mpz(difficulty) * qvrx_rs::to_mpz(difficulty_constant_factor) * big_endian(sp_quality_string);
  mpz_class denominator;
  // Shifting by 256 bits divides the quality by 2^256, treating it as a fraction below 1. The
  // denominator is never 0, as the smallest accepted size, 1, gives 3.
  mpz_mul_2exp(denominator.get_mpz_t(), expected_size.get_mpz_t(), 256);
  mpz_class iters;
  mpz_fdiv_q(iters.get_mpz_t(), numerator.get_mpz_t(), denominator.get_mpz_t());
  // The conversion raises the range error when the quotient needs more than 64 bits.
  const qvrx_rs::uint64 result(iters);
  // At least 1, because calculate_ip_iters rejects 0.
  return result.value() == 0 ? qvrx_rs::uint64(1) : result;
}

qvrx_rs::uint64 calculate_sp_interval_iters(const types::ConsensusConstants& constants,
                                            qvrx_rs::uint64 sub_slot_iters) {
  const std::uint64_t sps = constants.NUM_SPS_SUB_SLOT.value();
  // Must precede the modulo, which would otherwise divide by zero.
  if (sps == 0) throw ruvo::ValueError("NUM_SPS_SUB_SLOT is 0");
  if (sub_slot_iters.value() % sps != 0) throw ruvo::AssertionFailure();
  return qvrx_rs::uint64(sub_slot_iters.value() / sps);
}

qvrx_rs::uint64 calculate_sp_iters(const types::ConsensusConstants& constants, qvrx_rs::uint64 sub_slot_iters,
                                   qvrx_rs::uint8 signage_point_index) {
  if (signage_point_index.value() >= constants.NUM_SPS_SUB_SLOT.value()) throw ruvo::ValueError("SP index too high");
  const unsigned __int128 product =
      static_cast<unsigned __int128>(calculate_sp_interval_iters(constants, sub_slot_iters).value()) *
      signage_point_index.value();
  return qvrx_rs::uint64(product);
}

bool is_overflow_block(const types::ConsensusConstants& constants, qvrx_rs::uint8 signage_point_index) {
  // Signed, so that an extra count larger than the number of signage points gives a negative bound
  // instead of wrapping. With 64 points and 3 extra, indexes 61 to 63 overflow.
  const std::int64_t sps = constants.NUM_SPS_SUB_SLOT.value();
  if (signage_point_index.value() >= sps) throw ruvo::ValueError("SP index too high");
  return signage_point_index.value() >= sps - constants.NUM_SP_INTERVALS_EXTRA.value();
}

qvrx_rs::uint64 calculate_ip_iters(const types::ConsensusConstants& constants, qvrx_rs::uint64 sub_slot_iters,
                                   qvrx_rs::uint8 signage_point_index, qvrx_rs::uint64 required_iters) {
  const std::uint64_t sp_iters = calculate_sp_iters(constants, sub_slot_iters, signage_point_index).value();
  const std::uint64_t sp_interval_iters = calculate_sp_interval_iters(constants, sub_slot_iters).value();
  const std::uint64_t ssi = sub_slot_iters.value();
  // A sub_slot_iters of 0 passes the multiple check and gives an interval of 0, so it has to be
  // caught before the modulo below.
  if (sp_interval_iters == 0) throw ruvo::ValueError("integer modulo by zero");
  if (sp_iters % sp_interval_iters != 0 || sp_iters >= ssi)
    throw ruvo::ValueError("Invalid sp iters " + text(sp_iters) + " for this ssi " + text(ssi));
  const std::uint64_t required = required_iters.value();
  if (required >= sp_interval_iters || required == 0)
    throw ruvo::ValueError("Required iters " + text(required) + " is not below the sp interval iters " +
                           text(sp_interval_iters) + " " + text(ssi) + " or not >0.");
  // Summed in 128 bits so that it cannot wrap before the modulo.
  const unsigned __int128 sum = static_cast<unsigned __int128>(sp_iters) +
                                static_cast<unsigned __int128>(constants.NUM_SP_INTERVALS_EXTRA.value()) *
                                    sp_interval_iters +
                                required;
  // Overflow blocks wrap to the start of a sub-slot: with 134217728 iterations, index 62 and 100
  // required, 130023424 + 6291456 + 100 = 136314980 becomes 2097252.
  return qvrx_rs::uint64(sum % ssi);
}

}  // namespace ruvo::consensus
