/*
 * Runs blocking_lookup on a real plot and on a copy with altered leaves, and checks which proofs
 * come back and what is logged. For each seed, look_up asks the prover for its qualities directly
 * and then runs the lookup on the same plot, so the first count is the yardstick for the second.
 * One DamagedPlots record is handed through all the seeds of a case, and it carries the memory
 * that keeps a plot from being reported twice.
 */
#include "ruvo/pool/harvester_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qvrxpos/plot_format.hpp"
#include "qvrxpos/verifier.hpp"
#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/pool/harvester_test_support.hpp"

namespace ruvo::pool {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Serves as sub_slot_iters beside a difficulty of 1, so large that no quality is turned away and
// each one should give a proof.
constexpr std::uint64_t kEveryQualityPasses = std::uint64_t{1} << 63;  // a multiple of 64

// The seed fills both hashes, so each seed gives a new challenge: seed 1 makes bytes of 1 and 101,
// seed 39 bytes of 39 and 139. Zero filter bits let the plot through for every seed.
NewSignagePointHarvester signage_point(std::uint8_t seed) {
  return NewSignagePointHarvester{qvrx_rs::bytes32(ruvo::Bytes(32, seed)),
                                  qvrx_rs::uint64(1),
                                  qvrx_rs::uint64(kEveryQualityPasses),
                                  qvrx_rs::uint8(3),
                                  qvrx_rs::bytes32(ruvo::Bytes(32, static_cast<std::uint8_t>(seed + 100))),
                                  std::nullopt,
                                  qvrx_rs::uint8(0)};
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The plot with every right leaf of its leaf table changed: lookups still
// answer, with qualities and proofs that are wrong.
void write_with_wrong_leaves(const fs::path& from, const fs::path& to) {
  std::string plot = read_all(from);
  // The header is parsed from the front of the file, but with the full file size. The plot must be
  // at least kMaxHeaderBytes long for this slice to be valid.
  const qvrxpos::PlotHeader header = qvrxpos::parse_header(
      ruvo::Bytes(plot.begin(), plot.begin() + std::ptrdiff_t(qvrxpos::kMaxHeaderBytes)), plot.size());
  const qvrxpos::StoredTable& leaves = header.tables[0];
  // Both values count bits from the start of a park, and are widened to 64 bits before the
  // arithmetic.
  const std::uint64_t others_from = std::uint64_t(leaves.park.key_bits) + 1;
  const std::uint64_t others_bits = std::uint64_t(leaves.park.entries_per_park) * leaves.park.other_bits;
  for (std::uint64_t q = 0; q < leaves.parks(); ++q) {
    // The start is rounded up and the end down to whole bytes. With 36 key bits, for example, the
    // others begin at bit 37 and the first byte changed is 5, which starts at bit 40.
    const std::uint64_t park = leaves.offset + q * leaves.park.park_bytes();
    // Whole bytes inside the others, so that keys and deltas stay intact.
    for (std::uint64_t byte = (others_from + 7) / 8; byte < (others_from + others_bits) / 8; ++byte)
      plot[park + byte] = static_cast<char>(plot[park + byte] ^ 0x10);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // prover opens it.
  std::ofstream(to, std::ios::binary | std::ios::trunc) << plot;
}

// The prover reads `path` while the keys come from `plot`, which lets the damaged copy pass under
// the original's identity.
plotting::PlotInfo plot_info_of(const fs::path& path, const TestPlot& plot) {
  return plotting::PlotInfo{qvrxpos::DiskProver(path.string()), keys().pool_pk, std::nullopt, plot.plot_public_key,
                            0, 0};
}

struct Lookup {
  std::vector<QualityProof> proofs;
  std::size_t qualities = 0;
};

Lookup look_up(const fs::path& path, const TestPlot& plot, std::uint8_t seed, DamagedPlots& damaged) {
  const NewSignagePointHarvester sp = signage_point(seed);
  const Logger log = get_logger("ruvo.pool.harvester");
  const LookupContext context{sp, consensus::DEFAULT_CONSTANTS(), true, log, &damaged};
  const plotting::PlotInfo info = plot_info_of(path, plot);
  Lookup out;
  const auto challenge = types::blockchain_format::calculate_pos_challenge(plot.plot_id, sp.challenge_hash, sp.sp_hash);
  out.qualities = info.prover.get_qualities_for_challenge(challenge.array()).size();
  out.proofs = blocking_lookup(path, info, context);
  return out;
}

// Proofs go to the pool only when they verify: a damaged plot's wrong proofs
// are dropped, and the plot is reported once however often it answers.
TEST(BlockingLookup, SendsOnlyProofsThatVerifyAndReportsADamagedPlotOnce) {
  const TestPlot& plot = shared_plots().plots[0];
  quorvex::test::TempDir dir;
  const fs::path damaged_path = dir.path() / plot.path.filename();
  write_with_wrong_leaves(plot.path, damaged_path);

  struct Case {
    const char* name;
    fs::path path;
    bool damaged;
  };
  const Case cases[] = {{"intact plot", plot.path, false}, {"damaged plot", damaged_path, true}};
  for (const Case& c : cases) {
    // Declared outside the seed loop on purpose: a new record per seed would forget the earlier
    // report.
    DamagedPlots damaged;
    LogCapture log("ruvo.pool.harvester");
    std::size_t qualities = 0, proofs = 0;
    for (std::uint8_t seed = 1; seed < 40; ++seed) {
      const Lookup lookup = look_up(c.path, plot, seed, damaged);
      qualities += lookup.qualities;
      proofs += lookup.proofs.size();
      for (const auto& [quality, proof] : lookup.proofs) {
        // A successful validation returns the quality, so this checks the proof and its pairing
        // with the reported quality at once.
        EXPECT_EQ(qvrxpos::Verifier().validate_proof(plot.plot_id.array(), 18, proof.challenge.array(), proof.proof),
                  ruvo::Bytes(quality.array().begin(), quality.array().end()))
            << c.name;
      }
    }
    // Guards against an empty pass: with no qualities found, the proof counts would agree
    // trivially.
    EXPECT_GT(qualities, 10u) << c.name;
    EXPECT_EQ(proofs, c.damaged ? 0u : qualities) << c.name;
    std::size_t reports = 0;
    for (const std::string& line : log.at(spdlog::level::err)) {
      if (line.find(" is damaged") != std::string::npos) {
        ++reports;
        EXPECT_NE(line.find(c.path.string()), std::string::npos) << line;
      }
    }
    EXPECT_EQ(reports, c.damaged ? 1u : 0u) << c.name;
    // Every error line must be a damage report, so the intact plot logs no error at all.
    EXPECT_EQ(log.at(spdlog::level::err).size(), reports) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::pool
