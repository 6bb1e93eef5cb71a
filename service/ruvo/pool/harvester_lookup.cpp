/*
 * Searches one plot for proofs of space that answer a signage point, and builds the records that
 * carry them onward. The lookup turns the signage point into a challenge specific to the plot,
 * asks the prover for quality strings, drops those needing too many iterations, then fetches and
 * verifies a full proof for each one left. Failures are sorted by how far they reach: some end the
 * lookup with an empty list, others skip a single quality. The lookup calls neither the identifier
 * nor the record helper; their inputs are a quality and proof like those it returns. The set of
 * damaged plots is the only state here that outlives a call.
 */
#include "ruvo/pool/harvester_lookup.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/error_kinds.hpp"
#include "qvrxpos/verifier.hpp"
#include "ruvo/consensus/pot_iterations.hpp"
#include "ruvo/types/blockchain_format/proof_of_space.hpp"

namespace ruvo::pool {

namespace fs = std::filesystem;

namespace {

// The prover's texts that name two expected failures.
constexpr std::string_view kContextQueueTimeout = "Timeout waiting for context queue.";
// Both texts are compared whole with what(), so a prover that words them differently lands in the
// general error branch.
constexpr std::string_view kNoProof = "GRResult_NoProof received";

// An assertion failure without a text of its own reads as empty.
std::string error_text(const std::exception& error) {
  // A default-constructed AssertionFailure supplies the text to compare with, so an assertion that
  // carries its own message is still logged with it.
  if (dynamic_cast<const ruvo::AssertionFailure*>(&error) != nullptr &&
      std::string_view(error.what()) == ruvo::AssertionFailure().what())
    return {};
  return error.what();
}

// The second line of a failure: which plot, which challenge.
std::string detail_line(const fs::path& filename, const qvrx_rs::bytes32& plot_id,
                        const qvrx_rs::bytes32& sp_challenge_hash, const plotting::PlotInfo& plot_info) {
  return "File: " + filename.string() + " Plot ID: " + plot_id.hex() + ", challenge: " + sp_challenge_hash.hex() +
         ", plot_info: " + plotting::to_string(plot_info);
}

// A proof fits its quality when the verifier accepts it for the challenge and
// finds the same quality string; a damaged plot can give either half wrong.
bool proof_verifies(const qvrx_rs::bytes32& plot_id, int k, const qvrx_rs::bytes32& challenge,
                    const qvrx_rs::bytes32& quality_string, const ruvo::Bytes& proof) {
  const ruvo::Bytes quality = qvrxpos::Verifier().validate_proof(plot_id.array(), k, challenge.array(), proof);
  // The size test must come first: std::equal takes its length from the first range, so a longer
  // result would read past the 32 bytes of quality_string.
  return quality.size() == 32 && std::equal(quality.begin(), quality.end(), quality_string.array().begin());
}

}  // namespace

bool DamagedPlots::first_report(const std::string& plot) {
  std::lock_guard lock(mutex_);
  // insert reports whether the entry was new. Test and insertion happen under one lock, so two
  // threads naming the same plot cannot both get true.
  return reported_.insert(plot).second;
}

DamagedPlots& DamagedPlots::process_wide() {
  // The object is never deleted, so no destructor runs at exit under a lookup still using it.
  // Initialisation of a function-local static is itself thread-safe.
  static DamagedPlots* plots = new DamagedPlots();  // lookups may run while the process ends
  return *plots;
}

std::pair<qvrx_rs::uint64, qvrx_rs::uint64> lookup_difficulty(const NewSignagePointHarvester& new_challenge) {
  // Both values come from the same pair, never mixed. With a pool difficulty of 8, a signage point
  // at 9 is judged by the pool's pair, while one at 8 or 5 keeps its own.
  if (new_challenge.pool_difficulties && new_challenge.difficulty > new_challenge.pool_difficulties->difficulty)
    return {new_challenge.pool_difficulties->difficulty, new_challenge.pool_difficulties->sub_slot_iters};
  return {new_challenge.difficulty, new_challenge.sub_slot_iters};
}

std::vector<QualityProof> blocking_lookup(const fs::path& filename, const plotting::PlotInfo& plot_info,
                                          const LookupContext& context) {
  const auto& log = context.log;
  const auto& new_challenge = context.new_challenge;
  const auto& prover = plot_info.prover;
  // The outer handler takes what the inner ones do not cover: deriving the challenge, the
  // iteration formulas and the verifier.
  try {
    const qvrx_rs::bytes32 plot_id(prover.get_id());
    // The same derived challenge must serve the quality query, the proof fetch and the
    // verification, since a proof answers only the challenge it was made for.
    const qvrx_rs::bytes32 sp_challenge_hash =
        types::blockchain_format::calculate_pos_challenge(plot_id, new_challenge.challenge_hash, new_challenge.sp_hash);

    std::vector<qvrxpos::Digest> quality_strings;
    try {
      quality_strings = prover.get_qualities_for_challenge(sp_challenge_hash.array());
    } catch (const ruvo::RuntimeError& error) {
      if (std::string_view(error.what()) == kContextQueueTimeout) {
        log->warn("No decompressor available. Cancelling qualities retrieving for {}", filename.string());
        log->warn(detail_line(filename, plot_id, sp_challenge_hash, plot_info));
      } else {
        log->error("Exception fetching qualities for {}. {}", filename.string(), error.what());
        log->error(detail_line(filename, plot_id, sp_challenge_hash, plot_info));
      }
      return {};
    } catch (const std::exception& error) {
      log->error("Error using prover object {}", error.what());
      log->error(detail_line(filename, plot_id, sp_challenge_hash, plot_info));
      return {};
    }

    std::vector<QualityProof> responses;
    if (quality_strings.empty()) return responses;

    const auto [difficulty, sub_slot_iters] = lookup_difficulty(new_challenge);
    // The index is the quality's position in the prover's own list and is handed back to fetch its
    // proof, so the list must not be filtered or reordered beforehand.
    for (std::size_t index = 0; index < quality_strings.size(); ++index) {
      const qvrx_rs::bytes32 quality_str(quality_strings[index]);
      const qvrx_rs::uint64 required_iters = consensus::calculate_iterations_quality(
          context.constants.DIFFICULTY_CONSTANT_FACTOR, quality_str, prover.get_size(), difficulty,
          new_challenge.sp_hash);
      const qvrx_rs::uint64 sp_interval_iters = consensus::calculate_sp_interval_iters(context.constants, sub_slot_iters);
      // The comparison is strict: with an interval of 1000, 999 passes and 1000 is skipped.
      // Testing here spares the full proof fetch for qualities that cannot qualify.
      if (!(required_iters < sp_interval_iters)) continue;  // not good enough for this signage point

      ruvo::Bytes proof_xs;
      try {
        proof_xs = prover.get_full_proof(sp_challenge_hash.array(), index, context.parallel_read);
      } catch (const ruvo::RuntimeError& error) {
        const std::string_view text = error.what();
        if (text == kNoProof) {
          log->info("Proof dropped due to line point compression for {}", filename.string());
          log->info(detail_line(filename, plot_id, sp_challenge_hash, plot_info));
        } else if (text == kContextQueueTimeout) {
          log->warn("No decompressor available. Cancelling full proof retrieving for {}", filename.string());
          log->warn(detail_line(filename, plot_id, sp_challenge_hash, plot_info));
        } else {
          log->error("Exception fetching full proof for {}. {}", filename.string(), error.what());
          log->error(detail_line(filename, plot_id, sp_challenge_hash, plot_info));
        }
        // Only this quality is given up; the loop goes on with the next one.
        continue;
      } catch (const std::exception& error) {
        log->error("Exception fetching full proof for {}. {}", filename.string(), error.what());
        log->error(detail_line(filename, plot_id, sp_challenge_hash, plot_info));
        continue;
      }
      if (!proof_verifies(plot_id, prover.get_size(), sp_challenge_hash, quality_str, proof_xs)) {
        DamagedPlots& damaged = context.damaged_plots != nullptr ? *context.damaged_plots : DamagedPlots::process_wide();
        // The key joins path and id, so another plot later stored under the same path gets its own
        // report.
        if (damaged.first_report(filename.string() + " " + plot_id.hex())) {
          log->error("Plot {} is damaged: a proof it gave does not verify. Proofs of it that do not verify are "
                     "dropped. Plot ID: {}",
                     filename.string(), plot_id.hex());
        } else {
          log->debug("Dropped a proof of the damaged plot {}", filename.string());
        }
        continue;
      }
      // The proof bytes are moved out here, so verification has to come before this point.
      responses.emplace_back(quality_str,
                             qvrx_rs::ProofOfSpace{sp_challenge_hash, plot_info.pool_public_key, std::nullopt,
                                                   plot_info.plot_public_key,
                                                   qvrx_rs::uint8(static_cast<std::int64_t>(prover.get_size())),
                                                   std::move(proof_xs)});
    }
    return responses;
  } catch (const std::exception& error) {
    // Proofs of earlier qualities are dropped with the plot.
    try {
      // Building or writing the message can throw too; swallowing that keeps the promise that no
      // std::exception leaves the lookup.
      log->error("Unknown error: {}", error_text(error));
    } catch (const std::exception&) {
    }
    return {};
  }
}

std::string plot_identifier(const qvrx_rs::bytes32& quality_string, const fs::path& filename) {
  std::error_code error;
  // The error_code overloads report file system failures without throwing. weakly_canonical
  // resolves the part of the path that exists and normalises the rest, so a missing file still
  // gets a usable path.
  fs::path resolved = fs::weakly_canonical(filename, error);
  if (error) {
    resolved = fs::absolute(filename, error);
    if (error) resolved = filename;
  }
  // No separator is needed because the hex part always has 64 characters;
  // plot_identifier_path_text relies on that width.
  return quality_string.hex() + resolved.string();
}

std::string plot_identifier_path_text(const std::string& plot_identifier) {
  // For 64 digits followed by "/p/a.plot" the size is 73 and the last 9 characters are returned.
  // The size test matters because substr throws when the start lies beyond the end.
  return plot_identifier.size() > 64 ? plot_identifier.substr(64) : std::string();
}

NewProofOfSpace make_new_proof_of_space(const NewSignagePointHarvester& new_challenge, const std::string& identifier,
                                        const qvrx_rs::ProofOfSpace& proof) {
  // Values are given by position and must follow the field order of NewProofOfSpace. The challenge
  // hash is the signage point's own, whereas a proof from blocking_lookup holds the one derived
  // for its plot.
  return NewProofOfSpace{new_challenge.challenge_hash,
                         new_challenge.sp_hash,
                         identifier,
                         proof,
                         new_challenge.signage_point_index,
                         false,
                         std::nullopt,
                         std::nullopt};
}

}  // namespace ruvo::pool
