#pragma once
// The lookup of one plot for one signage point: the blocking half that asks
// the plot's prover for its qualities and fetches the full proof of each
// quality good enough for the signage point, and the building of the
// new_proof_of_space records from what it found.
//
// blocking_lookup runs on a lookup-pool thread and holds no lock: it works on
// the PlotInfo copied out of the plot table (its prover is a shared handle,
// so a plot removed from the table meanwhile is still readable or fails like
// any prover failure). Every ordinary failure, of the prover or of the
// formulas (a k the formulas refuse, sub-slot iterations that are no
// multiple of the signage points per sub-slot, an overflow), is logged and
// costs only this plot's or this quality's proofs. Every full proof is
// checked with the verifier before it is returned: a plot file damaged after
// it was made can answer with a proof that the pool would refuse; such a
// proof is dropped and the plot is reported as damaged once. Log lines name
// the plot by its path and id; the plot's memo and keys are never logged.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/plotting/plot_records.hpp"
#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/types/consensus_constants.hpp"

namespace ruvo::pool {

// One qualifying quality: its quality string and its proof of space.
using QualityProof = std::pair<qvrx_rs::bytes32, qvrx_rs::ProofOfSpace>;

// The plot files that gave a proof the verifier refused, so that each is
// reported once. Thread-safe; one small entry per damaged plot file.
class DamagedPlots {
 public:
  DamagedPlots() = default;
  DamagedPlots(const DamagedPlots&) = delete;
  DamagedPlots& operator=(const DamagedPlots&) = delete;

  // True the first time `plot` (a plot file's path and id) is named.
  bool first_report(const std::string& plot);
  // The set that lookups use when their context names none.
  static DamagedPlots& process_wide();

 private:
  std::mutex mutex_;
  std::set<std::string> reported_;
};

// What the lookup of one signage point needs besides the plot.
struct LookupContext {
  const NewSignagePointHarvester& new_challenge;
  const types::ConsensusConstants& constants;
  bool parallel_read = true;
  const Logger& log;
  DamagedPlots* damaged_plots = nullptr;  // null: DamagedPlots::process_wide()
};

// The difficulty and sub-slot iterations the qualities are judged against:
// the pool's pair when present and the signage point's difficulty is
// strictly greater than the pool's, else the signage point's own pair.
std::pair<qvrx_rs::uint64, qvrx_rs::uint64> lookup_difficulty(const NewSignagePointHarvester& new_challenge);

// The qualities of the plot's challenge, in order, and for each whose
// required iterations are below the signage-point interval its proof of
// space (pool public key from the PlotInfo, no pool contract puzzle hash),
// for the proofs that the verifier accepts with that quality. Never throws an ordinary error (std::exception): a failure of the whole
// plot gives an empty list, a failed proof fetch drops that one quality.
std::vector<QualityProof> blocking_lookup(const std::filesystem::path& filename, const plotting::PlotInfo& plot_info,
                                          const LookupContext& context);

// The text that names a proof's plot towards the pool: the quality string as
// 64 lower-case hex digits, then the plot file's path made absolute with
// links resolved (as far as the file system allows; a path that cannot be
// resolved is taken absolute as it is).
std::string plot_identifier(const qvrx_rs::bytes32& quality_string, const std::filesystem::path& filename);

// The plot file path named by a plot identifier: its text from the 65th
// character on (empty for 64 characters or fewer). Pure text work; the file
// system is never asked.
std::string plot_identifier_path_text(const std::string& plot_identifier);

// The new_proof_of_space record of one qualifying quality.
NewProofOfSpace make_new_proof_of_space(const NewSignagePointHarvester& new_challenge, const std::string& identifier,
                                        const qvrx_rs::ProofOfSpace& proof);

}  // namespace ruvo::pool
