// Prune pass: from table 7 down, marks the entries of the table below that a
// kept entry uses. The marks of one table are made in windows that fit the
// memory budget, one read of the upper table per window, in parallel parts.

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrxpos/kept_flags.hpp"
#include "qvrxpos/plot_job.hpp"
#include "qvrxpos/worker_pool.hpp"

namespace qvrxpos::plotting {

void KeptFlagsReader::ended_early() {
  throw ruvo::RuntimeError("plotting failed: kept flags file ended early");
}

namespace {

// Upper-table entries of one task at least, and the bytes of back pointers
// it reads at a time.
constexpr std::uint64_t kLeastTaskEntries = 1 << 16;
constexpr std::size_t kTaskReadBytes = 256 << 10;

}  // namespace

void prune_pass(PlotJob& job) {
  job.phase("prune");
  job.kept_count[7] = job.table_size[7];
  for (int t = 7; t >= 3; --t) {
    const int c = t - 1;
    const std::uint64_t lower = job.table_size[c];
    const std::uint64_t upper = job.table_size[t];
    std::uint64_t budget_bits = job.buffer_bytes / 2 * 8;
    if (job.nobitfield) budget_bits = std::min<std::uint64_t>(budget_bits, std::uint64_t(64) << 20);
    const std::uint64_t window = std::max<std::uint64_t>(64, budget_bits & ~std::uint64_t(63));

    job.kept_path[c] = job.temps->make(job.tmp2_dir, "kept" + std::to_string(c));
    const File kept = File::create(job.kept_path[c]);
    std::uint64_t total = 0;
    for (std::uint64_t w0 = 0; w0 < lower; w0 += window) {
      const std::uint64_t size = std::min(window, lower - w0);
      std::vector<std::uint64_t> bits((size + 63) / 64, 0);
      const File back_file = File::open_read(job.back_path[t]);
      std::optional<File> upper_file;
      if (t < 7) upper_file.emplace(File::open_read(job.kept_path[t]));
      // Tasks take parts of the upper table; marks of different tasks may
      // share a word, so they are set by atomic OR (the result is the same
      // whatever the order).
      const std::size_t tasks = std::size_t(std::clamp<std::uint64_t>(upper / kLeastTaskEntries, 1,
                                                                      std::uint64_t(job.threads) * 4));
      parallel_for(job.threads, tasks, [&](std::size_t task, unsigned) {
        const std::uint64_t begin = upper * task / tasks;
        const std::uint64_t end = upper * (task + 1) / tasks;
        if (begin >= end) return;
        BitFileReader back(back_file, job.back_bits(), begin, 0, kTaskReadBytes);
        std::optional<KeptFlagsReader> upper_kept;
        if (upper_file) upper_kept.emplace(*upper_file);
        auto mark = [&](std::uint64_t position) {
          if (position < w0 || position >= w0 + size) return;
          const std::uint64_t bit = std::uint64_t(1) << ((position - w0) % 64);
          std::atomic_ref<std::uint64_t> word(bits[(position - w0) / 64]);
          if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
        };
        for (std::uint64_t i = begin; i < end; ++i) {
          const std::uint64_t b = back.next();
          if (upper_kept && !upper_kept->next(i)) continue;
          const std::uint64_t left = b >> kOffsetBits;
          const std::uint64_t right = left + (b & ((1u << kOffsetBits) - 1));
          if (right >= lower) throw ruvo::RuntimeError("plotting failed: back pointer out of range");
          mark(left);
          mark(right);
        }
      });
      for (auto word : bits) total += std::uint64_t(__builtin_popcountll(word));
      kept.write_at(bits.data(), bits.size() * 8, w0 / 8);
      job.report(0.55, 0.6, double(7 - t) / 5 + double(w0 + size) / lower / 5);
    }
    job.kept_count[c] = total;
  }
}

}  // namespace qvrxpos::plotting
