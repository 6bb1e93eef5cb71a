// Lookup benchmark: qualities and full proofs per second, reads per lookup, and
// verifier proofs per second, on one plot. The plot is QVRXPOS_BENCH_PLOT if
// set, else a plot of k = QVRXPOS_BENCH_K (default 25) made once in the
// temporary folder and kept for later runs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/disk_prover.hpp"
#include "qvrxpos/plot_reader.hpp"
#include "qvrxpos/verifier.hpp"

namespace {

// Builds one shared plot and a fixed set of challenges on first use, then times lookups, full
// proofs and verification against them. Each benchmark calls fixture() before its timed loop, so
// plotting and proof building stay out of the figures. The loops walk the prepared vectors in turn
// and wrap round at the end. `answered` and `proofs` are parallel: entry n of one belongs to entry
// n of the other.
struct Fixture {
  std::unique_ptr<qvrxpos::DiskProver> prover;
  std::vector<qvrxpos::Challenge> challenges;  // random
  std::vector<qvrxpos::Challenge> answered;    // each with at least one quality
  std::vector<ruvo::Bytes> proofs;             // first proof of each answered one
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::string path;
    if (const char* given = std::getenv("QVRXPOS_BENCH_PLOT")) {
      path = given;
    } else {
      const int k = std::getenv("QVRXPOS_BENCH_K") ? std::atoi(std::getenv("QVRXPOS_BENCH_K")) : 25;
      const auto folder = std::filesystem::temp_directory_path() / "qvrxpos-bench";
      std::filesystem::create_directories(folder);
      const std::string name = "lookup-k" + std::to_string(k) + ".planet";
      path = (folder / name).string();
      // The name carries only k, so a kept plot is used again even after the id or the plotter
      // arguments below change; delete it to have it made anew.
      if (!std::filesystem::exists(path)) {
        qvrxpos::PlotId id{};
        // A fixed id makes every newly made plot of one k use the same id. The cast keeps the low
        // byte: i = 9 gives 0xA5 ^ 261 = 0x1A0, stored as 0xA0.
        for (int i = 0; i < 32; ++i) id[i] = std::uint8_t(0xA5 ^ (i * 29));
        std::ostringstream quiet;
        qvrxpos::PlotterOptions options;
        options.output = &quiet;
        qvrxpos::DiskPlotter().create_plot_disk(folder.string(), folder.string(), folder.string(),
                                                name, k, {}, id, 2048, 64, 65536, 4, false, options);
      }
    }
    f.prover = std::make_unique<qvrxpos::DiskProver>(path);
    // The fixed seed gives the same challenges in each run, so runs on one plot are comparable.
    std::mt19937_64 random(42);
    while (f.challenges.size() < 4096) {
      qvrxpos::Challenge c;
      for (auto& b : c) b = std::uint8_t(random());
      f.challenges.push_back(c);
      // The size test comes first, so once 512 are answered the remaining challenges are drawn
      // without a lookup.
      if (f.answered.size() < 512 && !f.prover->get_qualities_for_challenge(c).empty()) {
        f.answered.push_back(c);
        // Index 0 exists because the lookup above returned at least one quality.
        f.proofs.push_back(f.prover->get_full_proof(c, 0, false));
      }
    }
    return f;
  }();
  return f;
}

void BM_Qualities(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  std::uint64_t qualities = 0;
  // Reset after fixture(), whose own lookups and proofs may have read the plot on this thread.
  qvrxpos::plot_reads_on_this_thread() = 0;
  for (auto _ : state) {
    qualities += f.prover->get_qualities_for_challenge(f.challenges[i++ % f.challenges.size()]).size();
  }
  state.counters["reads_per_lookup"] =
      double(qvrxpos::plot_reads_on_this_thread()) / double(state.iterations());
  state.counters["qualities_per_lookup"] = double(qualities) / double(state.iterations());
  state.counters["lookups_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Qualities)->Unit(benchmark::kMicrosecond);

void BM_QualitiesAnswered(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  qvrxpos::plot_reads_on_this_thread() = 0;
  std::uint64_t qualities = 0;
  for (auto _ : state) {
    qualities += f.prover->get_qualities_for_challenge(f.answered[i++ % f.answered.size()]).size();
  }
  // Divided by qualities found, not by lookups: 14 reads that yield 2 qualities count as 7.
  state.counters["reads_per_quality"] =
      double(qvrxpos::plot_reads_on_this_thread()) / double(qualities);
  state.counters["qualities_per_s"] = benchmark::Counter(double(qualities), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QualitiesAnswered)->Unit(benchmark::kMicrosecond);

void BM_FullProof(benchmark::State& state) {
  const Fixture& f = fixture();
  // The registered argument selects the last parameter of get_full_proof: 0 passes false, 1 passes
  // true.
  const bool parallel = state.range(0) != 0;
  std::size_t i = 0;
  qvrxpos::plot_reads_on_this_thread() = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.prover->get_full_proof(f.answered[i++ % f.answered.size()], 0, parallel));
  }
  state.counters["reads_per_proof"] =
      double(qvrxpos::plot_reads_on_this_thread()) / double(state.iterations());
  state.counters["proofs_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullProof)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Verifier(benchmark::State& state) {
  const Fixture& f = fixture();
  const qvrxpos::Verifier verifier;
  // Taken from the plot, since QVRXPOS_BENCH_PLOT may name one whose k differs from
  // QVRXPOS_BENCH_K.
  const int k = f.prover->get_size();
  std::size_t i = 0;
  for (auto _ : state) {
    // One index for both vectors keeps each proof with the challenge it was made for.
    const std::size_t n = i++ % f.proofs.size();
    benchmark::DoNotOptimize(verifier.validate_proof(f.prover->get_id(), k, f.answered[n], f.proofs[n]));
  }
  state.counters["proofs_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Verifier)->Unit(benchmark::kMicrosecond);

}  // namespace
