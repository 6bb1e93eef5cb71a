// Prune pass: from table 7 down, marks the entries of the table below that a
// kept entry uses. The marks of one table are made in windows that fit the
// memory budget, one read of the upper table per window, in parallel parts.

#include <algorithm>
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
    // Each worker marks into a map of its own (marks shared between threads
    // cost more than the marking), so a window is a worker's share.
    const unsigned workers = std::max(1u, job.threads);
    const std::uint64_t window = std::max<std::uint64_t>(64, (budget_bits / workers) & ~std::uint64_t(63));

    job.kept_path[c] = job.temps->make(job.tmp2_dir, "kept" + std::to_string(c));
    const File kept = File::create(job.kept_path[c]);
    std::uint64_t total = 0;
    for (std::uint64_t w0 = 0; w0 < lower; w0 += window) {
      const std::uint64_t size = std::min(window, lower - w0);
      const std::size_t words = std::size_t((size + 63) / 64);
      std::vector<std::vector<std::uint64_t>> marks(workers);  // made by a worker's first task
      const File back_file = File::open_read(job.back_path[t]);
      std::optional<File> upper_file;
      if (t < 7) upper_file.emplace(File::open_read(job.kept_path[t]));
      // Tasks take parts of the upper table; the workers' maps are ORed
      // together afterwards (the result is the same whatever the order).
      const std::size_t tasks = std::size_t(std::clamp<std::uint64_t>(upper / kLeastTaskEntries, 1,
                                                                      std::uint64_t(job.threads) * 4));
      parallel_for(job.threads, tasks, [&](std::size_t task, unsigned w) {
        const std::uint64_t begin = upper * task / tasks;
        const std::uint64_t end = upper * (task + 1) / tasks;
        if (begin >= end) return;
        const std::size_t read_bytes = std::min(kTaskReadBytes, job.task_read_bytes());
        BitFileReader back(back_file, job.back_bits(), begin, 0, read_bytes);
        std::optional<KeptFlagsReader> upper_kept;
        if (upper_file) upper_kept.emplace(*upper_file, read_bytes);
        std::vector<std::uint64_t>& bits = marks[w];
        if (bits.empty()) bits.assign(words, 0);
        auto mark = [&](std::uint64_t position) {
          if (position < w0 || position >= w0 + size) return;
          bits[(position - w0) / 64] |= std::uint64_t(1) << ((position - w0) % 64);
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
      // The maps are ORed into the first one, in parallel slices of words.
      std::vector<std::vector<std::uint64_t>*> made;
      for (auto& m : marks) {
        if (!m.empty()) made.push_back(&m);
      }
      if (made.empty()) {  // no upper entries: nothing kept
        marks[0].assign(words, 0);
        made.push_back(&marks[0]);
      }
      std::vector<std::uint64_t>& bits = *made[0];
      const std::size_t slices = std::size_t(std::clamp<std::size_t>(words / 4096, 1, std::size_t(workers) * 4));
      std::vector<std::uint64_t> counts(slices, 0);
      parallel_for(job.threads, slices, [&](std::size_t slice, unsigned) {
        std::uint64_t count = 0;
        for (std::size_t i = words * slice / slices; i < words * (slice + 1) / slices; ++i) {
          std::uint64_t v = bits[i];
          for (std::size_t m = 1; m < made.size(); ++m) v |= (*made[m])[i];
          bits[i] = v;
          count += std::uint64_t(__builtin_popcountll(v));
        }
        counts[slice] = count;
      });
      for (const std::uint64_t count : counts) total += count;
      kept.write_at(bits.data(), bits.size() * 8, w0 / 8);
      job.report(0.55, 0.6, double(7 - t) / 5 + double(w0 + size) / lower / 5);
    }
    job.kept_count[c] = total;
  }
}

}  // namespace qvrxpos::plotting
