// Forward pass: table 1 from f1, then for each table each bucket file is
// sorted by y, the adjacent groups in it (and across the edges between
// buckets) are paired, and the next table's entries go to its buckets.

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrxpos/bucket_files.hpp"
#include "qvrxpos/buffer_size.hpp"
#include "qvrxpos/plot_job.hpp"
#include "qvrxpos/record_layout.hpp"
#include "qvrxpos/worker_pool.hpp"

namespace qvrxpos::plotting {
namespace {

// Bytes one task reads from a bucket file at a time.
constexpr std::size_t kSliceReadBytes = 1 << 20;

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

// Where the bucket-local y has at most 22 bits, a bucket sorts by y in two
// stable passes of 11 bits at most, and then the few runs of equal y by
// entry_less: two scatters cost less than sorting each digit's range.
constexpr int kRadixDigitBits = 11;
bool sorts_by_radix(std::size_t n, int local_bits) {
  return n >= 4096 && local_bits >= 8 && local_bits <= 2 * kRadixDigitBits;
}
using RadixCounts = std::array<std::uint32_t, std::size_t(1) << kRadixDigitBits>;

struct MatchScratch {
  // 1 where the right group has the residue: half the size of `count`, so
  // the probes of the hit loop stay in the first-level cache.
  std::vector<std::uint8_t> present = std::vector<std::uint8_t>(kResidues);
  std::vector<std::uint16_t> first = std::vector<std::uint16_t>(kResidues);
  std::vector<std::uint16_t> count = std::vector<std::uint16_t>(kResidues);
  std::vector<std::uint16_t> touched;
  // Present targets as (left entry, residue), collected before their pairs
  // are made.
  struct Hit {
    std::uint32_t left;
    std::uint16_t residue;
  };
  static constexpr std::size_t kHits = 256;  // about one group pair's (about 256 x 256 x 64 / 2^14)
  std::vector<Hit> hits = std::vector<Hit>(kHits + kTargetsPerResidue);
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

// A worker's matched pairs: hashed a batch at a time, so that several
// hashes run side by side, and packed into the worker's stager slots. A
// batch holds pointers to the pairs' entries: it is flushed before they go.
template <int MW>
class PairBatch {
 public:
  PairBatch(int k, int table, const RecordLayout& layout, BucketFiles::Stager& stager, int shift)
      : k_(k), table_(table), layout_(layout), stager_(stager), shift_(shift) {}

  void add(const Entry<MW>& l, std::uint64_t pl, const Entry<MW>& r, std::uint64_t pr) {
    const std::uint64_t offset = pr - pl;
    if (offset >= (1u << kOffsetBits)) {
      throw ruvo::RuntimeError("plotting failed: matching pair too far apart");
    }
    pairs_[n_] = CombineInput{l.y, l.meta, r.meta};
    back_[n_] = (pl << kOffsetBits) | offset;
    if (++n_ == kBatch) flush();
  }

  void flush() {
    combine_many(k_, table_, pairs_.data(), n_, ys_.data(), metas_.data());
    for (std::size_t i = 0; i < n_; ++i) {
      // A stager slot has spare bytes after it, as pack needs.
      layout_.pack(stager_.slot(std::uint32_t(ys_[i] >> shift_)), ys_[i], metas_[i], back_[i]);
    }
    n_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = 64;
  int k_, table_;
  const RecordLayout& layout_;
  BucketFiles::Stager& stager_;
  int shift_;
  std::size_t n_ = 0;
  std::array<CombineInput, kBatch> pairs_;
  std::array<std::uint64_t, kBatch> back_, ys_;
  std::array<std::uint64_t[kMetaWords], kBatch> metas_;
};

template <int MW>
void match_pair(const PairTask<MW>& p, MatchScratch& s, PairBatch<MW>& emit) {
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
  MatchScratch::Hit* list = s.hits.data();
  std::size_t listed = 0;
  auto pair_listed = [&] {
    for (std::size_t h = 0; h < listed; ++h) {
      const std::size_t i = list[h].left;
      const std::size_t j0 = first[list[h].residue];
      const std::size_t j1 = j0 + count[list[h].residue];
      for (std::size_t j = j0; j < j1; ++j) emit.add(p.left[i], p.left_base + i, p.right[j], p.right_base + j);
    }
    listed = 0;
  };
  // The target table (2 MiB) is larger than a core's cache: the rows of the
  // entries a few places ahead are fetched while this one is probed.
  constexpr std::size_t kAhead = 4;
  const std::uint16_t* targets = target_row(0);
  for (std::size_t i = 0; i < std::min(kAhead, p.left_count); ++i) prefetch_row(targets, p.left[i].y);
  for (std::size_t i = 0; i < p.left_count; ++i) {
    if (i + kAhead < p.left_count) prefetch_row(targets, p.left[i + kAhead].y);
    const std::uint16_t* row = targets + residue_of(p.left[i].y) * kTargetsPerResidue;
    // One bit per target: the probes do not wait for each other (filling a
    // list of hits made each probe wait for the one before).
    static_assert(kTargetsPerResidue <= 64);
    // Unrolled, so that each shift is by a constant (a shift by a register
    // count costs three operations on many processors).
    std::uint64_t hits = 0;
#pragma GCC unroll 64
    for (int m = 0; m < kTargetsPerResidue; ++m) hits |= std::uint64_t(present[row[m]]) << m;
    // Most entries have no more than two hits: those two are listed
    // without branches (a loop over a varying count of hits mispredicted
    // its end about once per entry); the top bit stands in for no hit.
    constexpr std::uint64_t kNone = std::uint64_t(1) << 63;
    const std::uint64_t second = hits & (hits - 1);
    list[listed] = {std::uint32_t(i), row[__builtin_ctzll(hits | kNone)]};
    listed += hits != 0;
    list[listed] = {std::uint32_t(i), row[__builtin_ctzll(second | kNone)]};
    listed += second != 0;
    for (std::uint64_t rest = second & (second - 1); rest != 0; rest &= rest - 1) {
      list[listed++] = {std::uint32_t(i), row[__builtin_ctzll(rest)]};
    }
    if (listed >= MatchScratch::kHits) pair_listed();
  }
  pair_listed();
  emit.flush();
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
        // A stager slot has spare bytes after it, as pack needs.
        layout.pack(stagers[w]->slot(std::uint32_t(buffer[i] >> shift)), buffer[i], &meta, 0);
      }
    });
    job.report(0.0, 0.05, double(batch + 1) / batches);
  }
  flush_all(job.threads, stagers);
}

// Values of fixed width written one after another to a file, a bucket's
// worth at a time: each bucket's values are packed by its own task at their
// place in the file's bits (known from the bucket sizes before it), and
// written in bucket order, the byte shared by two buckets put together here.
class PackedValues {
 public:
  PackedValues(const File& file, int bits) : file_(file), bits_(bits) {}

  // Packs n values value(j) of the values from `first` on into `bytes`.
  template <typename Value>
  void pack(std::vector<std::uint8_t>& bytes, std::uint64_t first, std::size_t n, Value&& value) const {
    const std::uint64_t shift = (first * std::uint64_t(bits_)) & 7;
    // Every byte up to the last value's is written, so the bytes need no
    // clearing first.
    const std::size_t size = std::size_t((shift + std::uint64_t(n) * bits_ + 63) / 64 * 8 + 16);
    resize_for_refill(bytes, size);
    std::uint8_t* at = bytes.data();
    auto out = [&at](std::uint64_t w) {
      store_be64(at, w);
      at += 8;
    };
    WordSink<decltype(out)> s(out);
    if (shift > 0) s.put(0, int(shift));
    const std::uint64_t mask = low_mask(bits_);
    for (std::size_t j = 0; j < n; ++j) s.put(value(j) & mask, bits_);
    s.finish();
  }
  // Writes the packed values from `first` on; buckets in order.
  void write(std::vector<std::uint8_t>& bytes, std::uint64_t first, std::size_t n) {
    const std::uint64_t start = first * std::uint64_t(bits_);
    const std::uint64_t end = (start & 7) + std::uint64_t(n) * bits_;  // in `bytes`
    bytes[0] |= carry_;
    const std::size_t whole = std::size_t(end / 8);
    if (whole > 0) file_.write_at(bytes.data(), whole, start / 8);
    carry_ = end % 8 != 0 ? bytes[whole] : 0;
    end_bit_ = start + std::uint64_t(n) * bits_;
  }
  // Writes the last partial byte.
  void finish() {
    if (end_bit_ % 8 != 0) file_.write_at(&carry_, 1, end_bit_ / 8);
  }

 private:
  const File& file_;
  int bits_;
  std::uint8_t carry_ = 0;
  std::uint64_t end_bit_ = 0;
};

// Each bucket file is one task, from reading to matching, on one thread:
// its arrays stay in that thread's cache, and the threads wait for each
// other only at the end of the table. Bucket files hold whole groups, so a
// task pairs the groups of its bucket; the pair across two adjacent buckets
// is made by whichever of their tasks ends second, from copies of the first
// and last group. The entries' back pointers (or x) go to the table's file in
// bucket order: a task leaves them in a buffer of its own, and the task that
// finds the next bucket's buffer ready writes it and any ready after it.
template <int MW>
void sorted_pass(PlotJob& job, int t, BucketFiles& in, BucketFiles* out, double p0, double p1) {
  const int k = job.k;
  const RecordLayout in_layout = layout_of(job, t);
  const std::uint32_t buckets = in.buckets();
  const int local_bits = job.y_bits() - log2_of(buckets);

  job.back_path[t] = job.temps->make(job.tmp2_dir, "table" + std::to_string(t));
  const File back_file = File::create(job.back_path[t]);
  PackedValues back(back_file, t == 1 ? k : job.back_bits());
  std::optional<File> f7_file;
  std::optional<PackedValues> f7;
  if (t == 7) {
    job.f7_path = job.temps->make(job.tmp2_dir, "roots");
    f7_file.emplace(File::create(job.f7_path));
    f7.emplace(*f7_file, k);
  }

  std::optional<RecordLayout> out_layout;
  int out_shift = 0;
  std::vector<std::unique_ptr<BucketFiles::Stager>> stagers;
  std::vector<MatchScratch> scratch(job.threads);
  std::vector<std::unique_ptr<PairBatch<MW>>> batches;
  if (out != nullptr) {
    out_layout.emplace(layout_of(job, t + 1));
    out_shift = job.y_bits() - log2_of(out->buckets());
    for (unsigned w = 0; w < job.threads; ++w) {
      stagers.push_back(
          std::make_unique<BucketFiles::Stager>(*out, stager_bytes(job, out->buckets())));
      batches.push_back(std::make_unique<PairBatch<MW>>(k, t, *out_layout, *stagers.back(), out_shift));
    }
  }

  // Where each bucket's entries start in the table.
  std::vector<std::uint64_t> first_of(buckets + 1, 0);
  std::size_t largest = 0;  // entries of the largest bucket
  for (std::uint32_t b = 0; b < buckets; ++b) {
    first_of[b + 1] = first_of[b] + in.records(b);
    largest = std::max(largest, std::size_t(in.records(b)));
  }
  // A worker's arrays are made once, for the largest bucket: growing them
  // bucket by bucket would double their capacity past what the buffer allows.
  const auto sized = [largest](std::vector<Entry<MW>>& v, std::size_t n) {
    if (v.capacity() < largest) v.reserve(largest);
    v.resize(n);
  };
  const std::size_t read_bytes = std::min(kSliceReadBytes, job.task_read_bytes());

  struct Worker {
    std::vector<Entry<MW>> raw, sorted;
    std::vector<std::uint8_t> read_buffer;
  };
  std::vector<Worker> workers(job.threads);

  // A bucket's first and last group, kept until the pair across its edges
  // is made; `edge_done[b]` counts the tasks of buckets b - 1 and b that are
  // through with the edge between them.
  struct Edges {
    std::vector<Entry<MW>> head, tail;
  };
  std::vector<Edges> edges(buckets);
  std::unique_ptr<std::atomic<int>[]> edge_done(new std::atomic<int>[buckets + 1]);
  for (std::uint32_t b = 0; b <= buckets; ++b) edge_done[b] = 0;

  // Back pointers (or x) and roots of each bucket, waiting for their turn.
  struct Written {
    bool ready = false;
    std::vector<std::uint8_t> back, roots;  // packed
  };
  std::vector<Written> written(buckets);
  std::mutex write_mutex;
  std::vector<Written> spare;    // written buffers for reuse (fresh pages fault in and are cleared)
  std::uint32_t next_write = 0;  // first bucket not yet written
  bool writing = false;          // a task is writing buckets from next_write on

  // The pair across the edge between buckets b - 1 and b, if their groups
  // there are adjacent.
  auto match_edge = [&](std::uint32_t b, unsigned w) {
    const auto& left = edges[b - 1].tail;
    const auto& right = edges[b].head;
    if (!left.empty() && !right.empty() && bucket_of(left[0].y) + 1 == bucket_of(right[0].y)) {
      const PairTask<MW> p{left.data(), left.size(), first_of[b] - left.size(),
                           right.data(), right.size(), first_of[b]};
      match_pair(p, scratch[w], *batches[w]);
    }
  };
  // Called by each of the two tasks next to edge b once it is through with
  // it: the second one matches across it.
  auto edge_ready = [&](std::uint32_t b, unsigned w) {
    if (b == 0 || b == buckets) return;
    if (edge_done[b].fetch_add(1) + 1 < 2) return;
    if (out != nullptr) match_edge(b, w);
    // Both tasks are done with the copies.
    std::vector<Entry<MW>>().swap(edges[b - 1].tail);
    std::vector<Entry<MW>>().swap(edges[b].head);
  };

  auto write_ready = [&](std::uint32_t b, Written&& mine) {
    std::unique_lock lock(write_mutex);
    written[b] = std::move(mine);
    written[b].ready = true;
    if (writing) return;
    writing = true;
    while (next_write < buckets && written[next_write].ready) {
      const std::uint32_t at = next_write;
      Written w = std::move(written[at]);
      written[at] = Written{};
      lock.unlock();
      const std::size_t n = std::size_t(first_of[at + 1] - first_of[at]);
      back.write(w.back, first_of[at], n);
      if (f7) f7->write(w.roots, first_of[at], n);
      lock.lock();
      spare.push_back(std::move(w));
      ++next_write;
      // Every bucket written is reported, by whichever task wrote it: the
      // lines then move in steps of one bucket however the tasks are timed.
      job.report(p0, p1, double(next_write) / buckets);
    }
    writing = false;
  };
  auto take_spare = [&] {
    std::lock_guard lock(write_mutex);
    Written w;
    if (!spare.empty()) {
      w = std::move(spare.back());
      spare.pop_back();
    }
    return w;
  };

  const Digit digit(local_bits);
  parallel_for(job.threads, buckets, [&](std::size_t task, unsigned w) {
    const auto b = std::uint32_t(task);
    Worker& me = workers[w];
    const std::size_t n = std::size_t(in.records(b));
    const bool by_radix = sorts_by_radix(n, local_bits);
    const bool by_digit = !by_radix && sorts_by_digit(n, local_bits);
    sized(me.raw, n);
    DigitCounts place{};
    RadixCounts low{}, high{};
    const int low_bits = local_bits / 2;
    const std::uint64_t low_digit = low_mask(low_bits), high_digit = low_mask(local_bits - low_bits);
    std::size_t at = 0;
    in.read_part(b, 0, n, read_bytes, me.read_buffer, [&](const std::uint8_t* data, std::size_t count) {
      for (std::size_t j = 0; j < count; ++j, ++at) {
        Entry<MW>& x = me.raw[at];
        unpack<MW>(in_layout, data + j * in_layout.bytes, x);
        if (by_radix) {
          ++low[x.y & low_digit];
          ++high[(x.y >> low_bits) & high_digit];
        } else if (by_digit) {
          ++place[digit(x)];
        }
      }
    });
    in.remove(b);
    // Sorted by the first digit, then each digit's range by entry_less.
    // Entries are distinct under entry_less (x or back pointer differ), so
    // the order does not depend on how the work is split.
    const auto less = [](const Entry<MW>& x, const Entry<MW>& y) { return entry_less<MW>(x, y); };
    std::vector<Entry<MW>>& e = by_digit ? me.sorted : me.raw;
    if (by_radix) {
      sized(me.sorted, n);
      auto scatter = [n](const std::vector<Entry<MW>>& from, std::vector<Entry<MW>>& into, RadixCounts& count,
                         int shift, std::uint64_t mask) {
        std::uint32_t sum = 0;
        for (auto& c : count) sum += std::exchange(c, sum);
        for (std::size_t j = 0; j < n; ++j) into[count[(from[j].y >> shift) & mask]++] = from[j];
      };
      scatter(me.raw, me.sorted, low, 0, low_digit);
      scatter(me.sorted, me.raw, high, low_bits, high_digit);
      for (std::size_t j = 1; j < n; ++j) {
        if (e[j].y != e[j - 1].y) continue;
        std::size_t end = j + 1;
        while (end < n && e[end].y == e[j].y) ++end;
        std::sort(e.begin() + std::ptrdiff_t(j - 1), e.begin() + std::ptrdiff_t(end), less);
        j = end - 1;
      }
    } else if (by_digit) {
      std::array<std::size_t, 257> start{};
      for (std::size_t d = 0; d < 256; ++d) start[d + 1] = start[d] + place[d];
      for (std::size_t d = 0; d < 256; ++d) place[d] = start[d];
      sized(me.sorted, n);
      for (std::size_t j = 0; j < n; ++j) me.sorted[place[digit(me.raw[j])]++] = me.raw[j];
      for (std::size_t d = 0; d < 256; ++d) {
        std::sort(e.begin() + std::ptrdiff_t(start[d]), e.begin() + std::ptrdiff_t(start[d + 1]), less);
      }
    } else {
      std::sort(e.begin(), e.end(), less);
    }

    Written mine = take_spare();
    back.pack(mine.back, first_of[b], n,
              [&](std::size_t j) { return t == 1 ? e[j].meta[0] >> (64 - k) : e[j].back; });
    if (f7) f7->pack(mine.roots, first_of[b], n, [&](std::size_t j) { return e[j].y >> kExtraBits; });

    if (out != nullptr && n > 0) {
      const std::uint64_t base = first_of[b];
      std::size_t g0 = 0;  // the group before
      std::size_t g1 = 1;  // the current group's start
      while (g1 < n && bucket_of(e[g1].y) == bucket_of(e[0].y)) ++g1;
      edges[b].head.assign(e.begin(), e.begin() + std::ptrdiff_t(g1));
      while (g1 < n) {
        std::size_t g2 = g1 + 1;
        while (g2 < n && bucket_of(e[g2].y) == bucket_of(e[g1].y)) ++g2;
        if (bucket_of(e[g1].y) == bucket_of(e[g0].y) + 1) {
          const PairTask<MW> p{&e[g0], g1 - g0, base + g0, &e[g1], g2 - g1, base + g1};
          match_pair(p, scratch[w], *batches[w]);
        }
        g0 = g1;
        g1 = g2;
      }
      edges[b].tail.assign(e.begin() + std::ptrdiff_t(g0), e.end());
    }
    edge_ready(b, w);
    edge_ready(b + 1, w);
    write_ready(b, std::move(mine));
  });
  flush_all(job.threads, stagers);
  back.finish();
  if (f7) f7->finish();
  const std::uint64_t total = first_of[buckets];
  if (total >= (std::uint64_t(1) << job.position_bits())) {
    throw ruvo::RuntimeError("plotting failed: table " + std::to_string(t) + " too large");
  }
  job.table_size[t] = total;
  job.report(p0, p1, 1.0);
}

void dispatch(PlotJob& job, int t, BucketFiles& in, BucketFiles* out, double p0, double p1) {
  switch (t == 7 ? 0 : meta_words(job.k, t)) {
    case 0: return sorted_pass<0>(job, t, in, out, p0, p1);
    case 1: return sorted_pass<1>(job, t, in, out, p0, p1);
    case 2: return sorted_pass<2>(job, t, in, out, p0, p1);
    case 3: return sorted_pass<3>(job, t, in, out, p0, p1);
    default: return sorted_pass<4>(job, t, in, out, p0, p1);
  }
}

}  // namespace

void forward_pass(PlotJob& job) {
  const int k = job.k;
  // Two arrays of a bucket per thread (read and sorted) must fit in memory,
  // with room for the staging: buckets of about 2^k / n entries of the
  // largest entry size, at least five buckets' worth as before.
  const std::uint64_t largest = entry_bytes(meta_words(k, 3));
  const std::uint64_t arrays = std::max<std::uint64_t>(5, 2 * std::uint64_t(job.threads));
  const std::uint64_t need =
      ((std::uint64_t(1) << k) / 100 * 115 * largest) / (job.buffer_bytes / 7) * arrays / 5 + 1;
  const std::uint32_t buckets = power_of_two_at_least(std::max<std::uint64_t>(job.min_buckets, need));
  if (buckets > (1u << (k - 8)) || buckets > 65536) {
    throw ruvo::ValueError("buffer of " + std::to_string(job.buffer_bytes >> 20) +
                           " MiB is too small for k=" + std::to_string(k));
  }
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
    dispatch(job, t, *current, next.get(), p0, p0 + 0.5 / 7);
    current = std::move(next);
  }
}

}  // namespace qvrxpos::plotting
