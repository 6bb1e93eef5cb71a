// Forward pass: table 1 from f1, then for each table the buckets are sorted by
// y in order (the steps of four buckets overlapping), adjacent matching
// buckets are paired, and the next table's entries go to its buckets. The last matching bucket of a sort bucket waits
// for the first of the next one.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrxpos/bucket_files.hpp"
#include "qvrxpos/plot_job.hpp"
#include "qvrxpos/record_layout.hpp"
#include "qvrxpos/worker_pool.hpp"

namespace qvrxpos::plotting {
namespace {

// Bytes one task reads from a bucket file at a time.
constexpr std::size_t kSliceReadBytes = 1 << 20;
// Fewest sort regions of a table of the forward pass (for progress and for
// a bounded share of a region's work in the pipeline's filling and draining).
constexpr std::uint32_t kLeastRegions = 16;

int log2_of(std::uint32_t power) { return __builtin_ctz(power); }

RecordLayout layout_of(const PlotJob& job, int table) {
  return RecordLayout(job.y_bits(), table == 7 ? 0 : meta_bits(job.k, table),
                      table == 1 ? 0 : job.back_bits());
}

std::size_t entry_bytes(int meta_words) { return 16 + 8 * std::size_t(std::max(meta_words, 1)); }

std::size_t stager_bytes(const PlotJob& job, std::uint32_t buckets) {
  const std::uint64_t share = job.buffer_bytes / 5 / (std::uint64_t(job.threads) * buckets);
  return std::size_t(std::clamp<std::uint64_t>(share, 4096, 64 << 10));
}

// A bucket's entries in slices of at least 4096, a few per thread: each slice
// is read, unpacked and counted by one task, and moved by one task in the
// sort.
struct Slices {
  std::size_t n = 0;
  std::size_t count = 1;
  Slices() = default;
  Slices(std::size_t entries, unsigned threads)
      : n(entries), count(std::clamp<std::size_t>(entries / 4096, 1, std::size_t(threads) * 4)) {}
  std::size_t begin(std::size_t i) const { return n * i / count; }
};

// Each worker's staged records go out in a task of their own.
void flush_all(unsigned threads, std::vector<std::unique_ptr<BucketFiles::Stager>>& stagers) {
  parallel_for(threads, stagers.size(), [&](std::size_t w, unsigned) {
    stagers[w]->flush(std::uint32_t(std::uint64_t(w) * stagers[w]->buckets() / stagers.size()));
  });
}

using DigitCounts = std::array<std::size_t, 256>;

// The sort's first digit: the top 8 bits of the bucket-local y.
struct Digit {
  int shift;
  explicit Digit(int local_bits) : shift(local_bits - 8) {}
  template <int MW>
  std::size_t operator()(const Entry<MW>& e) const { return std::size_t((e.y >> shift) & 255); }
};

bool sorts_by_digit(std::size_t n, int local_bits) { return n >= 4096 && local_bits >= 8; }

// A bucket sorts by the top 8 bits of its local y first, then each digit's
// range by entry_less. Entries are distinct under entry_less (x or back
// pointer differ), so the result does not depend on how the work is split.
// The digit counts of each slice are made while the slice is read; then each
// slice's entries move to `sorted`, those of one digit to a range of their
// own, so the tasks never write the same place; then each digit's range is
// sorted by one task. A small bucket is sorted whole by one task.
template <int MW>
struct SortPlan {
  bool by_digit = false;
  std::array<std::size_t, 257> start{};  // digit ranges in `sorted`

  // Turns the slices' digit counts into where each slice's entries go.
  void plan(std::size_t n, int local_bits, const Slices& slices, std::vector<DigitCounts>& place) {
    by_digit = sorts_by_digit(n, local_bits);
    if (!by_digit) return;
    std::size_t at = 0;
    for (std::size_t d = 0; d < 256; ++d) {
      start[d] = at;
      for (std::size_t i = 0; i < slices.count; ++i) {
        const std::size_t c = place[i][d];
        place[i][d] = at;
        at += c;
      }
    }
    start[256] = at;
  }
  std::size_t move_tasks(const Slices& slices) const { return by_digit ? slices.count : 0; }
  std::size_t sort_tasks() const { return by_digit ? 256 : 1; }

  static void move(const std::vector<Entry<MW>>& raw, std::vector<Entry<MW>>& sorted, const Slices& slices,
                   std::vector<DigitCounts>& place, const Digit& digit, std::size_t i) {
    auto& next = place[i];
    for (std::size_t j = slices.begin(i); j < slices.begin(i + 1); ++j) sorted[next[digit(raw[j])]++] = raw[j];
  }
  void sort(std::vector<Entry<MW>>& sorted, std::size_t d) const {
    // A lambda, not the function's address, so that the comparison inlines.
    const auto less = [](const Entry<MW>& a, const Entry<MW>& b) { return entry_less<MW>(a, b); };
    if (!by_digit) {
      std::sort(sorted.begin(), sorted.end(), less);
      return;
    }
    std::sort(sorted.begin() + std::ptrdiff_t(start[d]), sorted.begin() + std::ptrdiff_t(start[d + 1]), less);
  }
};

struct MatchScratch {
  // 1 where the right group has the residue: half the size of `count`, so
  // the probes of the hit loop stay in the first-level cache.
  std::vector<std::uint8_t> present = std::vector<std::uint8_t>(kResidues);
  std::vector<std::uint16_t> first = std::vector<std::uint16_t>(kResidues);
  std::vector<std::uint16_t> count = std::vector<std::uint16_t>(kResidues);
  std::vector<std::uint16_t> touched;
};

template <int MW>
struct PairTask {
  const Entry<MW>* left;
  std::size_t left_count;
  std::uint64_t left_base;
  const Entry<MW>* right;
  std::size_t right_count;
  std::uint64_t right_base;
};

// A row is 128 bytes: two cache lines.
inline void prefetch_row(const std::uint16_t* targets, std::uint64_t y) {
  const auto* row = reinterpret_cast<const char*>(targets + residue_of(y) * kTargetsPerResidue);
  __builtin_prefetch(row);
  __builtin_prefetch(row + 64);
}

template <int MW, typename Emit>
void match_pair(const PairTask<MW>& p, MatchScratch& s, Emit&& emit) {
  if (p.right_count > 65535) throw ruvo::RuntimeError("plotting failed: matching bucket too large");
  for (std::size_t j = 0; j < p.right_count; ++j) {
    const auto r = std::uint16_t(residue_of(p.right[j].y));
    if (s.count[r] == 0) {
      s.first[r] = std::uint16_t(j);
      s.present[r] = 1;
      s.touched.push_back(r);
    }
    ++s.count[r];
  }
  // About one of a left entry's 64 targets is present on the right: collect
  // the present ones without branches first, then emit their pairs.
  const std::uint8_t* present = s.present.data();
  const std::uint16_t* count = s.count.data();
  const std::uint16_t* first = s.first.data();
  // The target table (2 MiB) is larger than a core's cache: the rows of the
  // entries a few places ahead are fetched while this one is probed.
  constexpr std::size_t kAhead = 4;
  const std::uint16_t* targets = target_row(0);
  for (std::size_t i = 0; i < std::min(kAhead, p.left_count); ++i) prefetch_row(targets, p.left[i].y);
  for (std::size_t i = 0; i < p.left_count; ++i) {
    if (i + kAhead < p.left_count) prefetch_row(targets, p.left[i + kAhead].y);
    const std::uint16_t* row = targets + residue_of(p.left[i].y) * kTargetsPerResidue;
    std::uint16_t hits[kTargetsPerResidue];
    unsigned n = 0;
    for (int m = 0; m < kTargetsPerResidue; ++m) {
      const std::uint16_t r = row[m];
      hits[n] = r;
      n += present[r];
    }
    for (unsigned h = 0; h < n; ++h) {
      const std::uint16_t r = hits[h];
      const std::size_t j0 = first[r];
      const std::size_t j1 = j0 + count[r];
      for (std::size_t j = j0; j < j1; ++j) {
        emit(p.left[i], p.left_base + i, p.right[j], p.right_base + j);
      }
    }
  }
  for (auto r : s.touched) {
    s.count[r] = 0;
    s.present[r] = 0;
  }
  s.touched.clear();
}

void generate_table1(PlotJob& job, BucketFiles& out) {
  const int k = job.k;
  const RecordLayout layout = layout_of(job, 1);
  const int shift = job.y_bits() - log2_of(out.buckets());
  const F1 f1(job.id, k);
  const std::uint64_t total = std::uint64_t(1) << k;
  const std::uint64_t stripe = std::min<std::uint64_t>(job.stripe, total);
  const std::uint64_t tasks = (total + stripe - 1) / stripe;
  std::vector<std::unique_ptr<BucketFiles::Stager>> stagers;
  std::vector<std::vector<std::uint64_t>> ys(job.threads);
  for (unsigned w = 0; w < job.threads; ++w) {
    stagers.push_back(std::make_unique<BucketFiles::Stager>(out, stager_bytes(job, out.buckets())));
  }
  // Batches only pace the progress lines: each has tasks for every thread.
  const std::uint64_t batches = std::clamp<std::uint64_t>(tasks / (std::uint64_t(job.threads) * 4), 1, 32);
  for (std::uint64_t batch = 0; batch < batches; ++batch) {
    const std::uint64_t first = tasks * batch / batches;
    const std::uint64_t last = tasks * (batch + 1) / batches;
    parallel_for(job.threads, last - first, [&](std::size_t task, unsigned w) {
      const std::uint64_t x0 = (first + task) * stripe;
      const std::size_t n = std::size_t(std::min<std::uint64_t>(stripe, total - x0));
      auto& buffer = ys[w];
      buffer.resize(n);
      f1.range(x0, n, buffer.data());
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t meta = (x0 + i) << (64 - k);
        // A stager slot is zeroed and has spare bytes after it, as pack needs.
        layout.pack(stagers[w]->slot(std::uint32_t(buffer[i] >> shift)), buffer[i], &meta, 0);
      }
    });
    job.report(0.0, 0.05, double(batch + 1) / batches);
  }
  flush_all(job.threads, stagers);
}

// `per_group` bucket files (a power of two) are sorted and matched as one:
// fewer, larger parallel regions, where memory allows.
template <int MW>
void sorted_pass(PlotJob& job, int t, BucketFiles& in, BucketFiles* out, std::uint32_t per_group,
                 double p0, double p1) {
  const int k = job.k;
  const RecordLayout in_layout = layout_of(job, t);
  const std::uint32_t buckets = in.buckets() / per_group;
  const int local_bits = job.y_bits() - log2_of(buckets);

  job.back_path[t] = job.temps->make(job.tmp2_dir, "table" + std::to_string(t));
  const File back_file = File::create(job.back_path[t]);
  BitFileWriter back(back_file, 0);
  std::optional<File> f7_file;
  std::optional<BitFileWriter> f7;
  if (t == 7) {
    job.f7_path = job.temps->make(job.tmp2_dir, "roots");
    f7_file.emplace(File::create(job.f7_path));
    f7.emplace(*f7_file, 0);
  }

  std::optional<RecordLayout> out_layout;
  int out_shift = 0;
  std::vector<std::unique_ptr<BucketFiles::Stager>> stagers;
  std::vector<MatchScratch> scratch(job.threads);
  if (out != nullptr) {
    out_layout.emplace(layout_of(job, t + 1));
    out_shift = job.y_bits() - log2_of(out->buckets());
    for (unsigned w = 0; w < job.threads; ++w) {
      stagers.push_back(
          std::make_unique<BucketFiles::Stager>(*out, stager_bytes(job, out->buckets())));
    }
  }

  // Below, a bucket is a group of `per_group` bucket files, read in turn.
  // Each bucket passes four steps, one per parallel region: read (and count
  // its sort digits), move by digit, sort the digits, match. Region r reads
  // bucket r, moves r - 1, sorts r - 2 and matches r - 3, so each region
  // has plenty of tasks and a bucket costs one wait for the threads, not
  // four. A bucket's read array lives for two regions and its sorted array
  // for three: two and three arrays, used in turn.
  std::array<std::vector<Entry<MW>>, 2> raw;
  std::array<std::vector<Entry<MW>>, 3> sorted;
  std::array<Slices, 2> slices;
  std::array<std::vector<std::uint64_t>, 2> file_starts;  // where each file's entries go in `raw`
  std::array<std::vector<DigitCounts>, 2> place;
  std::array<SortPlan<MW>, 3> plans;
  std::vector<std::vector<std::uint8_t>> read_buffers(job.threads);
  const Digit digit(local_bits);
  auto read_slice = [&](std::uint32_t b, std::size_t i, unsigned w) {
    std::vector<Entry<MW>>& into = raw[b % 2];
    const Slices& sl = slices[b % 2];
    const std::size_t first = sl.begin(i);
    const std::size_t last = sl.begin(i + 1);
    DigitCounts& count = place[b % 2][i];
    count.fill(0);
    const bool counted = sorts_by_digit(into.size(), local_bits);
    const std::vector<std::uint64_t>& starts = file_starts[b % 2];
    std::size_t at = first;
    for (std::uint32_t f = 0; f < per_group; ++f) {
      const std::uint64_t from = std::max<std::uint64_t>(first, starts[f]);
      const std::uint64_t to = std::min<std::uint64_t>(last, starts[f + 1]);
      if (from >= to) continue;
      in.read_part(b * per_group + f, from - starts[f], to - from, kSliceReadBytes, read_buffers[w],
                   [&](const std::uint8_t* data, std::size_t n) {
                     for (std::size_t j = 0; j < n; ++j, ++at) {
                       unpack<MW>(in_layout, data + j * in_layout.bytes, into[at]);
                       if (counted) ++count[digit(into[at])];
                     }
                   });
    }
  };

  std::vector<Entry<MW>> carry;
  std::uint64_t carry_base = 0;
  std::uint64_t base = 0;
  for (std::uint32_t region = 0; region < buckets + 3; ++region) {
    // Steps of this region, by bucket; `buckets` where a step has none.
    const std::uint32_t none = buckets;
    auto step = [&](std::uint32_t behind) {
      return region >= behind && region - behind < buckets ? region - behind : none;
    };
    const std::uint32_t reading = step(0), moving = step(1), sorting = step(2), matching = step(3);

    std::size_t read_tasks = 0;
    if (reading != none) {
      std::vector<std::uint64_t>& starts = file_starts[reading % 2];
      starts.assign(per_group + 1, 0);
      for (std::uint32_t f = 0; f < per_group; ++f) {
        starts[f + 1] = starts[f] + in.records(reading * per_group + f);
      }
      raw[reading % 2].resize(std::size_t(starts[per_group]));
      slices[reading % 2] = Slices(raw[reading % 2].size(), job.threads);
      place[reading % 2].resize(slices[reading % 2].count);
      read_tasks = slices[reading % 2].count;
    }
    std::size_t move_tasks = 0;
    if (moving != none) {
      std::vector<Entry<MW>>& from = raw[moving % 2];
      std::vector<Entry<MW>>& into = sorted[moving % 3];
      SortPlan<MW>& plan = plans[moving % 3];
      plan.plan(from.size(), local_bits, slices[moving % 2], place[moving % 2]);
      if (plan.by_digit) {
        into.resize(from.size());
      } else {
        into.swap(from);  // sorted whole, in place
      }
      move_tasks = plan.move_tasks(slices[moving % 2]);
    }
    const std::size_t sort_tasks = sorting != none ? plans[sorting % 3].sort_tasks() : 0;

    std::vector<PairTask<MW>> pairs;
    std::size_t groups = 0;
    std::vector<std::size_t> starts;
    static const std::vector<Entry<MW>> nothing;
    const std::vector<Entry<MW>>& e = matching != none ? sorted[matching % 3] : nothing;
    if (out != nullptr && !e.empty()) {
      for (std::size_t i = 0; i < e.size(); ++i) {
        if (i == 0 || bucket_of(e[i].y) != bucket_of(e[i - 1].y)) starts.push_back(i);
      }
      starts.push_back(e.size());
      groups = starts.size() - 1;
      if (!carry.empty() && bucket_of(carry[0].y) + 1 == bucket_of(e[0].y)) {
        pairs.push_back({carry.data(), carry.size(), carry_base, e.data(), starts[1], base});
      }
      for (std::size_t g = 0; g + 1 < groups; ++g) {
        if (bucket_of(e[starts[g + 1]].y) == bucket_of(e[starts[g]].y) + 1) {
          pairs.push_back({&e[starts[g]], starts[g + 1] - starts[g], base + starts[g],
                           &e[starts[g + 1]], starts[g + 2] - starts[g + 1], base + starts[g + 1]});
        }
      }
    }
    const std::size_t per_task = std::max<std::size_t>(1, pairs.size() / (job.threads * 8));
    const std::size_t match_tasks = (pairs.size() + per_task - 1) / per_task;
    // The matched bucket's entries go to the back-pointer file (one task, in
    // order); the file of the bucket read last region is no longer needed.
    const std::size_t write_tasks = matching != none || moving != none ? 1 : 0;
    auto write_back = [&] {
      if (moving != none) {
        for (std::uint32_t f = 0; f < per_group; ++f) in.remove(moving * per_group + f);
      }
      if (matching == none) return;
      for (const auto& x : e) {
        if (t == 1) {
          back.put(x.meta[0] >> (64 - k), k);
        } else {
          back.put(x.back, job.back_bits());
        }
        if (f7) f7->put(x.y >> kExtraBits, k);
      }
    };

    // Long tasks first: the writing, then matching, sorting, moving, reading.
    const std::size_t tasks = write_tasks + match_tasks + sort_tasks + move_tasks + read_tasks;
    parallel_for(job.threads, tasks, [&](std::size_t task, unsigned w) {
      if (task < write_tasks) return write_back();
      task -= write_tasks;
      if (task < match_tasks) {
        auto& stager = *stagers[w];
        auto emit = [&](const Entry<MW>& l, std::uint64_t pl, const Entry<MW>& r, std::uint64_t pr) {
          std::uint64_t meta[kMetaWords];
          const std::uint64_t y = combine(k, t, l.y, l.meta, r.meta, meta);
          const std::uint64_t offset = pr - pl;
          if (offset >= (1u << kOffsetBits)) {
            throw ruvo::RuntimeError("plotting failed: matching pair too far apart");
          }
          // A stager slot is zeroed and has spare bytes after it, as pack needs.
          out_layout->pack(stager.slot(std::uint32_t(y >> out_shift)), y, meta,
                           (pl << kOffsetBits) | offset);
        };
        const std::size_t end = std::min(pairs.size(), (task + 1) * per_task);
        for (std::size_t i = task * per_task; i < end; ++i) {
          match_pair(pairs[i], scratch[w], emit);
        }
        return;
      }
      task -= match_tasks;
      if (task < sort_tasks) return plans[sorting % 3].sort(sorted[sorting % 3], task);
      task -= sort_tasks;
      if (task < move_tasks) {
        return SortPlan<MW>::move(raw[moving % 2], sorted[moving % 3], slices[moving % 2], place[moving % 2],
                                  digit, task);
      }
      task -= move_tasks;
      read_slice(reading, task, w);
    });
    if (matching == none) continue;
    if (groups > 0) {
      carry.assign(e.begin() + std::ptrdiff_t(starts[groups - 1]), e.end());
      carry_base = base + starts[groups - 1];
    }
    base += e.size();
    job.report(p0, p1, double(matching + 1) / buckets);
  }
  flush_all(job.threads, stagers);
  back.flush();
  if (f7) f7->flush();
  if (base >= (std::uint64_t(1) << job.position_bits())) {
    throw ruvo::RuntimeError("plotting failed: table " + std::to_string(t) + " too large");
  }
  job.table_size[t] = base;
}

void dispatch(PlotJob& job, int t, BucketFiles& in, BucketFiles* out, std::uint32_t per_group, double p0,
              double p1) {
  switch (t == 7 ? 0 : meta_words(job.k, t)) {
    case 0: return sorted_pass<0>(job, t, in, out, per_group, p0, p1);
    case 1: return sorted_pass<1>(job, t, in, out, per_group, p0, p1);
    case 2: return sorted_pass<2>(job, t, in, out, per_group, p0, p1);
    case 3: return sorted_pass<3>(job, t, in, out, per_group, p0, p1);
    default: return sorted_pass<4>(job, t, in, out, per_group, p0, p1);
  }
}

}  // namespace

void forward_pass(PlotJob& job) {
  const int k = job.k;
  // Five buckets of every table must fit in memory at once (two being read
  // and moved, three sorted, sorting or matched) with room for their staging:
  // buckets of about 2^k / n entries of the largest entry size.
  const std::uint64_t largest = entry_bytes(meta_words(k, 3));
  const std::uint64_t need = ((std::uint64_t(1) << k) / 100 * 115 * largest) / (job.buffer_bytes / 7) + 1;
  const std::uint32_t buckets = power_of_two_at_least(std::max<std::uint64_t>(job.min_buckets, need));
  if (buckets > (1u << (k - 8)) || buckets > 65536) {
    throw ruvo::ValueError("buffer of " + std::to_string(job.buffer_bytes >> 20) +
                           " MiB is too small for k=" + std::to_string(k));
  }
  // Each parallel region costs the threads a wait for the slowest of them:
  // where memory allows, several bucket files sort as one, down to
  // kLeastRegions regions per table. One thread waits for nobody and keeps
  // the smaller regions, whose arrays stay in its cache from step to step.
  const std::uint32_t regions =
      job.threads <= 1 ? buckets
                       : std::min(buckets, power_of_two_at_least(std::max<std::uint64_t>(need, kLeastRegions)));
  const std::uint32_t per_group = buckets / regions;
  auto current = std::make_unique<BucketFiles>(*job.temps, job.tmp_dir, "t1", buckets,
                                               layout_of(job, 1).bytes);
  job.phase("table 1");
  generate_table1(job, *current);
  for (int t = 1; t <= 7; ++t) {
    std::unique_ptr<BucketFiles> next;
    if (t < 7) {
      next = std::make_unique<BucketFiles>(*job.temps, job.tmp_dir, "t" + std::to_string(t + 1),
                                           buckets, layout_of(job, t + 1).bytes);
    }
    const double p0 = 0.05 + 0.5 * (t - 1) / 7;
    job.phase("sort", t);
    dispatch(job, t, *current, next.get(), per_group, p0, p0 + 0.5 / 7);
    current = std::move(next);
  }
}

}  // namespace qvrxpos::plotting
