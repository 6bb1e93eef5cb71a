// Compress pass, tables 2..7 bottom-up. For table t, with c = t - 1:
//   A: kept entries of t go to buckets by their left position in c's y order;
//   B: each bucket meets the new positions (or x values, for c = 1) of that
//      range of c, giving (new left, new right), bucketed by new left;
//   C: buckets sorted by (new left, new right) become the parks of S_{t-1};
//      each entry's rank is its new position, kept by y-order position of t
//      for the next table (and for S7, which is in y order of table 7).

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrxpos/bucket_files.hpp"
#include "qvrxpos/kept_flags.hpp"
#include "qvrxpos/park_writer.hpp"
#include "qvrxpos/plot_job.hpp"
#include "qvrxpos/record_layout.hpp"
#include "qvrxpos/worker_pool.hpp"

namespace qvrxpos::plotting {
namespace {

constexpr std::uint64_t kNone = ~std::uint64_t(0);
constexpr std::size_t kReadChunk = 8 << 20;

struct Child {
  std::uint64_t left, right, position;
};

class Compressor {
 public:
  Compressor(PlotJob& job, const File& out, PlotHeader& header)
      : job_(job), out_(out), header_(header), k_(job.k) {
    const std::uint64_t need =
        ((std::uint64_t(1) << k_) / 100 * 115 * 48) / (job.buffer_bytes / 2) + 1;
    buckets_ = power_of_two_at_least(std::max<std::uint64_t>(job.min_buckets, need));
    stager_bytes_ = std::size_t(std::clamp<std::uint64_t>(
        job.buffer_bytes / 5 / (std::uint64_t(job.threads) * buckets_), 4096, 64 << 10));
  }

  void run() {
    for (int t = 2; t <= 7; ++t) {
      const double p0 = 0.6 + 0.38 * (t - 2) / 6;
      table(t, p0, p0 + 0.38 / 6);
    }
    roots();
  }

 private:
  std::uint64_t range_size(int table) const {
    return std::max<std::uint64_t>(4096, (job_.table_size[table] + buckets_ - 1) / buckets_);
  }
  std::uint32_t range_count(int table) const {
    const std::uint64_t size = job_.table_size[table];
    return std::uint32_t(std::max<std::uint64_t>(1, (size + range_size(table) - 1) / range_size(table)));
  }
  int value_bits(int table) const {
    return table == 1 ? k_ : bit_width_for(job_.kept_count[table]);
  }

  // Values of positions [range * size, (range + 1) * size) of table c.
  std::vector<std::uint64_t> load_values(int c, std::uint32_t range) {
    const std::uint64_t size = range_size(c);
    const std::uint64_t first = std::uint64_t(range) * size;
    const std::uint64_t count = std::min(size, job_.table_size[c] - std::min(first, job_.table_size[c]));
    std::vector<std::uint64_t> values(count, kNone);
    if (c == 1) {
      const File file = File::open_read(job_.back_path[1]);
      BitFileReader reader(file, k_, first, 0,
                           std::size_t(std::min<std::uint64_t>(1 << 20, count * k_ / 8 + 64)));
      for (auto& v : values) v = reader.next();
      return values;
    }
    BucketFiles& source = *positions_[c];
    const RecordLayout layout(job_.position_bits(), 0, value_bits(c));
    source.read(range, kReadChunk, [&](const std::uint8_t* data, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* rec = data + i * layout.bytes;
        const std::uint64_t position = read_bits(rec, 0, layout.y_bits);
        if (position < first || position >= first + count) {
          throw ruvo::RuntimeError("plotting failed: position outside its range");
        }
        values[position - first] = read_bits(rec, layout.y_bits, layout.back_bits);
      }
    });
    source.remove(range);
    return values;
  }

  void table(int t, double p0, double p1) {
    const int c = t - 1;
    const int pos_bits = job_.position_bits();
    const std::uint64_t upper = job_.table_size[t];
    const std::uint64_t c_range = range_size(c);
    const std::uint32_t c_ranges = range_count(c);

    // A: kept entries of t by left position.
    const RecordLayout a_layout(pos_bits, kOffsetBits, pos_bits);
    BucketFiles a_buckets(*job_.temps, job_.tmp_dir, "c" + std::to_string(t) + "a", c_ranges,
                          a_layout.bytes);
    {
      const File back_file = File::open_read(job_.back_path[t]);
      BitFileReader back(back_file, job_.back_bits());
      std::optional<File> kept_file;
      std::optional<KeptFlagsReader> kept;
      if (t < 7) {
        kept_file.emplace(File::open_read(job_.kept_path[t]));
        kept.emplace(*kept_file);
      }
      BucketFiles::Stager stager(a_buckets, std::min<std::size_t>(stager_bytes_ * job_.threads, 64 << 10));
      for (std::uint64_t i = 0; i < upper; ++i) {
        const std::uint64_t b = back.next();
        if (kept && !kept->next(i)) continue;
        const std::uint64_t left = b >> kOffsetBits;
        std::uint8_t rec[48] = {};
        const std::uint64_t meta = (b & ((1u << kOffsetBits) - 1)) << (64 - kOffsetBits);
        a_layout.pack(rec, left, &meta, i);
        std::memcpy(stager.slot(std::uint32_t(left / c_range)), rec, a_layout.bytes);
      }
      stager.flush();
    }
    job_.temps->remove(job_.back_path[t]);
    if (t < 7) job_.temps->remove(job_.kept_path[t]);
    job_.report(p0, p1, 0.2);

    // B: new (left, right) by new left.
    const int key_bits = value_bits(c);
    const std::uint64_t key_domain = c == 1 ? (std::uint64_t(1) << k_) : job_.kept_count[c];
    const std::uint32_t b_count = buckets_;
    const std::uint64_t b_range = std::max<std::uint64_t>(1, (key_domain + b_count - 1) / b_count);
    const RecordLayout b_layout(key_bits, key_bits, pos_bits);
    BucketFiles b_buckets(*job_.temps, job_.tmp_dir, "c" + std::to_string(t) + "b", b_count,
                          b_layout.bytes);
    {
      std::vector<std::unique_ptr<BucketFiles::Stager>> stagers;
      for (unsigned w = 0; w < job_.threads; ++w) {
        stagers.push_back(std::make_unique<BucketFiles::Stager>(b_buckets, stager_bytes_));
      }
      std::vector<std::uint64_t> current = load_values(c, 0);
      std::vector<std::uint64_t> next;
      for (std::uint32_t a = 0; a < c_ranges; ++a) {
        next = a + 1 < c_ranges ? load_values(c, a + 1) : std::vector<std::uint64_t>();
        const std::uint64_t first = std::uint64_t(a) * c_range;
        auto value = [&](std::uint64_t position) {
          const std::uint64_t i = position - first;
          const std::uint64_t v = i < current.size() ? current[i]
                                  : i - current.size() < next.size() ? next[i - current.size()]
                                                                     : kNone;
          if (v == kNone) throw ruvo::RuntimeError("plotting failed: child entry was pruned");
          return v;
        };
        a_buckets.read(a, kReadChunk, [&](const std::uint8_t* data, std::size_t n) {
          const std::size_t per_task = 1 << 15;
          parallel_for(job_.threads, (n + per_task - 1) / per_task, [&](std::size_t task, unsigned w) {
            const std::size_t end = std::min(n, (task + 1) * per_task);
            for (std::size_t i = task * per_task; i < end; ++i) {
              const std::uint8_t* rec = data + i * a_layout.bytes;
              const std::uint64_t left = read_bits(rec, 0, pos_bits);
              const std::uint64_t offset = read_bits(rec, pos_bits, kOffsetBits);
              const std::uint64_t position = read_bits(rec, pos_bits + kOffsetBits, pos_bits);
              const std::uint64_t new_left = value(left);
              const std::uint64_t new_right = value(left + offset);
              std::uint8_t out[48] = {};
              const std::uint64_t meta = new_right << (64 - key_bits);
              b_layout.pack(out, new_left, &meta, position);
              std::memcpy(stagers[w]->slot(std::uint32_t(new_left / b_range)), out, b_layout.bytes);
            }
          });
        });
        a_buckets.remove(a);
        current = std::move(next);
        job_.report(p0, p1, 0.2 + 0.4 * (a + 1) / c_ranges);
      }
      for (auto& s : stagers) s->flush();
    }

    // C: parks of S_{t-1}; new positions of t by y-order position.
    const RecordLayout c_layout(pos_bits, 0, value_bits(t));
    positions_[t] = std::make_unique<BucketFiles>(*job_.temps, job_.tmp_dir,
                                                  "c" + std::to_string(t) + "c", range_count(t),
                                                  c_layout.bytes);
    const std::uint64_t t_range = range_size(t);
    BucketFiles::Stager stager(*positions_[t], std::min<std::size_t>(stager_bytes_ * job_.threads, 64 << 10));
    ParkWriter parks(out_, header_.tables[t - 2]);
    std::uint64_t rank = 0;
    std::vector<Child> children;
    for (std::uint32_t b = 0; b < b_count; ++b) {
      children.clear();
      children.reserve(b_buckets.records(b));
      b_buckets.read(b, kReadChunk, [&](const std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint8_t* rec = data + i * b_layout.bytes;
          children.push_back({read_bits(rec, 0, key_bits), read_bits(rec, key_bits, key_bits),
                              read_bits(rec, 2 * key_bits, pos_bits)});
        }
      });
      b_buckets.remove(b);
      sort_children(children);
      for (const Child& child : children) {
        parks.add(child.left, child.right);
        std::uint8_t rec[32] = {};
        c_layout.pack(rec, child.position, nullptr, rank);
        std::memcpy(stager.slot(std::uint32_t(child.position / t_range)), rec, c_layout.bytes);
        ++rank;
      }
      job_.report(p0, p1, 0.6 + 0.4 * (b + 1) / b_count);
    }
    stager.flush();
    parks.finish();
    overflow_[t - 2] = parks.overflow();
    header_.tables[t - 2].overflow_count = parks.overflow_count();
    if (rank != job_.kept_count[t]) throw ruvo::RuntimeError("plotting failed: kept count changed");
    positions_[c].reset();
  }

  void sort_children(std::vector<Child>& children) {
    auto less = [](const Child& a, const Child& b) {
      return a.left != b.left ? a.left < b.left : a.right < b.right;
    };
    if (children.size() < 65536 || job_.threads <= 1) {
      std::sort(children.begin(), children.end(), less);
      return;
    }
    // Sorted runs in parallel, then merged pairwise.
    const std::size_t runs = job_.threads;
    std::vector<std::size_t> bounds(runs + 1);
    for (std::size_t i = 0; i <= runs; ++i) bounds[i] = children.size() * i / runs;
    parallel_for(job_.threads, runs, [&](std::size_t r, unsigned) {
      std::sort(children.begin() + std::ptrdiff_t(bounds[r]),
                children.begin() + std::ptrdiff_t(bounds[r + 1]), less);
    });
    for (std::size_t width = 1; width < runs; width *= 2) {
      for (std::size_t r = 0; r + width < runs; r += 2 * width) {
        const std::size_t end = std::min(runs, r + 2 * width);
        std::inplace_merge(children.begin() + std::ptrdiff_t(bounds[r]),
                           children.begin() + std::ptrdiff_t(bounds[r + width]),
                           children.begin() + std::ptrdiff_t(bounds[end]), less);
      }
    }
  }

  // S7: y_7 >> 6 in y order with each root's position in S6, and the index.
  void roots() {
    IndexBuilder index(out_, header_);
    ParkWriter parks(out_, header_.tables[6], &index);
    const File f7_file = File::open_read(job_.f7_path);
    BitFileReader f7(f7_file, k_);
    const std::uint32_t ranges = range_count(7);
    for (std::uint32_t r = 0; r < ranges; ++r) {
      const std::vector<std::uint64_t> positions = load_values(7, r);
      for (std::uint64_t position : positions) {
        if (position == kNone) throw ruvo::RuntimeError("plotting failed: root without position");
        parks.add(f7.next(), position);
      }
    }
    parks.finish();
    index.finish();
    overflow_[6] = parks.overflow();
    header_.tables[6].overflow_count = parks.overflow_count();
    positions_[7].reset();
    job_.temps->remove(job_.f7_path);
    job_.temps->remove(job_.back_path[1]);
  }

 public:
  std::array<std::vector<std::uint8_t>, kStoredTables> overflow_;

 private:
  PlotJob& job_;
  const File& out_;
  PlotHeader& header_;
  int k_;
  std::uint32_t buckets_ = 1;
  std::size_t stager_bytes_ = 4096;
  std::array<std::unique_ptr<BucketFiles>, 8> positions_;
};

}  // namespace

void compress_pass(PlotJob& job, const File& out, PlotHeader& header) {
  Compressor compressor(job, out, header);
  compressor.run();
  // Overflow records follow the index; then the data ends.
  std::uint64_t position = header.tables[6].end();
  for (const auto& level : header.index_levels) {
    position = std::max(position, level.offset + level.entries * header.index_entry_bytes);
  }
  for (int i = 0; i < kStoredTables; ++i) {
    header.tables[i].overflow_offset = position;
    const auto& records = compressor.overflow_[i];
    if (!records.empty()) out.write_at(records.data(), records.size(), position);
    position += records.size();
  }
  header.data_end = position;
}

}  // namespace qvrxpos::plotting
