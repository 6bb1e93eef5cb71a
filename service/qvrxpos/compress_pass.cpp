// Compress pass, tables 2..7 bottom-up. For table t, with c = t - 1:
//   A: kept entries of t go to buckets by their left position in c's y order;
//   B: each bucket meets the new positions (or x values, for c = 1) of that
//      range of c, giving (new left, new right), bucketed by new left;
//   C: buckets sorted by (new left, new right) become the parks of S_{t-1};
//      each entry's rank is its new position, kept by y-order position of t
//      for the next table (and for S7, which is in y order of table 7).
// Every step runs on the job's threads. Records reach their buckets in an
// order that depends on the threads, but each bucket is sorted or scattered
// by position before use, so the plot's bytes do not.

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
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

constexpr std::size_t kReadChunk = 8 << 20;
// Up to this many lefts per bucket, children sort by one counting pass on
// the left (its counts stay in a core's cache).
constexpr std::uint64_t kCountedLefts = 1 << 18;

struct Child {
  std::uint64_t left, right, position;
};

// A child whose key is (left - least left of its bucket) << key bits | right.
struct PackedChild {
  std::uint64_t key, position;
};

// Least-significant-digit radix sort of the children by their keys of
// `key_bits` bits, with `scratch` as the second buffer; one counting pass
// for every digit, then one scatter per digit.
void radix_sort(std::vector<PackedChild>& items, std::vector<PackedChild>& scratch, int key_bits) {
  const int passes = std::max(1, (key_bits + 11) / 12);
  const int digit_bits = (key_bits + passes - 1) / passes;
  const std::size_t digits = std::size_t(1) << digit_bits;
  std::vector<std::size_t> counts(std::size_t(passes) * digits, 0);
  for (const PackedChild& item : items) {
    for (int p = 0; p < passes; ++p) ++counts[std::size_t(p) * digits + ((item.key >> (p * digit_bits)) & (digits - 1))];
  }
  scratch.resize(items.size());
  for (int p = 0; p < passes; ++p) {
    std::size_t* count = counts.data() + std::size_t(p) * digits;
    std::size_t sum = 0;
    for (std::size_t d = 0; d < digits; ++d) {
      const std::size_t n = count[d];
      count[d] = sum;
      sum += n;
    }
    const int shift = p * digit_bits;
    for (const PackedChild& item : items) scratch[count[(item.key >> shift) & (digits - 1)]++] = item;
    items.swap(scratch);
  }
}

// Sorts children by their keys, whose bits above `right_bits` (the left
// less the bucket's least left) are below `lefts`: one counting pass on the
// left, then an insertion pass, which only moves children within a run of
// equal left (most lefts have one or two children). Four radix passes over
// the whole key cost several times as much. `starts` is scratch space.
void sort_by_left(std::vector<PackedChild>& items, std::vector<PackedChild>& scratch,
                  std::vector<std::uint32_t>& starts, std::uint64_t lefts, int right_bits) {
  starts.assign(std::size_t(lefts) + 1, 0);
  for (const PackedChild& item : items) ++starts[std::size_t(item.key >> right_bits) + 1];
  for (std::size_t l = 1; l <= lefts; ++l) starts[l] += starts[l - 1];
  scratch.resize(items.size());
  for (const PackedChild& item : items) scratch[starts[std::size_t(item.key >> right_bits)]++] = item;
  items.swap(scratch);
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].key >= items[i - 1].key) continue;
    const PackedChild item = items[i];
    std::size_t j = i;
    for (; j > 0 && items[j - 1].key > item.key; --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

// Keys or other values of the parks of a group, filled by the tasks: not
// zeroed first (one thread zeroing a whole table's worth held up the others).
class ParkInput {
 public:
  // Grows by a quarter at least: the tables grow from the first to the last, and
  // each new allocation's pages fault in again.
  void resize(std::size_t n) {
    if (n > capacity_) {
      capacity_ = std::max(n, capacity_ + capacity_ / 4);
      data_ = std::make_unique_for_overwrite<std::uint64_t[]>(capacity_);
    }
    size_ = n;
  }
  std::size_t size() const { return size_; }
  std::uint64_t* data() { return data_.get(); }
  std::uint64_t& operator[](std::size_t i) { return data_[i]; }

 private:
  std::unique_ptr<std::uint64_t[]> data_;
  std::size_t capacity_ = 0, size_ = 0;
};

// One worker's arrays for sorting a bucket of step C, on cache lines of its
// own: the vectors' ends move with every child added, and workers whose
// vectors shared a line waited for each other's stores.
struct alignas(64) SortSpace {
  std::vector<Child> children;
  std::vector<PackedChild> packed, scratch;
  std::vector<std::uint32_t> starts;
};

// Which bucket a value goes to: value / divisor by a multiply and a shift
// where that is exact for every value up to `largest` (a division per
// record was a large part of the steps' CPU), else by a division. With m =
// ceil(2^64 / d), floor(x * m / 2^64) = floor(x / d) for x < 2^64 / d.
class BucketOf {
 public:
  BucketOf(std::uint64_t divisor, std::uint64_t largest)
      : divisor_(divisor), multiplier_(largest <= ~std::uint64_t(0) / divisor ? ~std::uint64_t(0) / divisor + 1 : 0) {}
  std::uint32_t operator()(std::uint64_t value) const {
    if (multiplier_ == 0) return std::uint32_t(value / divisor_);
    return std::uint32_t((static_cast<unsigned __int128>(value) * multiplier_) >> 64);
  }

 private:
  std::uint64_t divisor_, multiplier_;
};

// Splits `count` items into tasks of at least `minimum` items, several per
// thread so that uneven tasks even out.
std::size_t task_count(std::uint64_t count, unsigned threads, std::uint64_t minimum) {
  if (count == 0) return 0;
  const std::uint64_t by_size = (count + minimum - 1) / minimum;
  return std::size_t(std::max<std::uint64_t>(1, std::min<std::uint64_t>(by_size, std::uint64_t(threads) * 8)));
}

std::vector<std::unique_ptr<BucketFiles::Stager>> make_stagers(BucketFiles& files, unsigned threads,
                                                               std::size_t bytes) {
  std::vector<std::unique_ptr<BucketFiles::Stager>> stagers;
  for (unsigned w = 0; w < std::max(1u, threads); ++w) {
    stagers.push_back(std::make_unique<BucketFiles::Stager>(files, bytes));
  }
  return stagers;
}

void flush_all(std::vector<std::unique_ptr<BucketFiles::Stager>>& stagers) {
  parallel_for(unsigned(stagers.size()), stagers.size(), [&](std::size_t w, unsigned) {
    stagers[w]->flush(std::uint32_t(std::uint64_t(w) * stagers[w]->buckets() / stagers.size()));
  });
}

// Values (x values or new positions) of the table below are held as `Value`:
// 32 bits where they fit, so that the random look-ups of step B touch half
// the memory.
template <typename Value>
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

  // A step's buckets are held in memory where they fit a tenth of the
  // buffer with the stagers' partly filled blocks (at most half of the
  // stagers' memory): at most three such sets live at once (a step's input,
  // its output and the new positions of the table below), beside the
  // stagers (a fifth) and a step's groups (at most a third: the rest of the
  // buffer is for what the plotter holds throughout, such as the target
  // table and the plot's writers).
  BucketFiles::Storage storage_for(std::uint64_t records, std::size_t record_bytes) const {
    const std::uint64_t staged = std::uint64_t(std::max(1u, job_.threads)) * buckets_ * stager_bytes_;
    return records * record_bytes + staged / 2 <= job_.buffer_bytes / 10 ? BucketFiles::Storage::memory
                                                                         : BucketFiles::Storage::files;
  }

  // Values of positions [range * size, (range + 1) * size) of table c, read
  // on the calling thread. The caller removes the range's bucket afterwards.
  std::vector<Value> load_values(int c, std::uint32_t range) const {
    const std::uint64_t size = range_size(c);
    const std::uint64_t first = std::uint64_t(range) * size;
    const std::uint64_t count = std::min(size, job_.table_size[c] - std::min(first, job_.table_size[c]));
    std::vector<Value> values(std::size_t(count), kNone);
    if (c == 1) {
      const File file = File::open_read(job_.back_path[1]);
      BitFileReader reader(file, k_, first, 0,
                           std::size_t(std::min<std::uint64_t>(job_.task_read_bytes(), count * k_ / 8 + 64)));
      for (auto& v : values) v = Value(reader.next());
      return values;
    }
    const BucketFiles& source = *positions_[c];
    const RecordLayout layout(job_.position_bits(), 0, value_bits(c));
    source.read(range, kReadChunk, [&](const std::uint8_t* data, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* rec = data + i * layout.bytes;
        const std::uint64_t position = read_bits(rec, 0, layout.y_bits);
        if (position < first || position >= first + count) {
          throw ruvo::RuntimeError("plotting failed: position outside its range");
        }
        values[position - first] = Value(read_bits(rec, layout.y_bits, layout.back_bits));
      }
    });
    return values;
  }

  // Loads ranges [from, to) of table c into values[range - from], one range
  // per task, and removes their buckets (freeing a file's pages takes the
  // kernel a while, so the tasks do that too).
  void load_ranges(int c, std::uint32_t from, std::uint32_t to, std::vector<std::vector<Value>>& values) {
    values.resize(to - from);
    parallel_for(job_.threads, to - from, [&](std::size_t i, unsigned) {
      const std::uint32_t range = from + std::uint32_t(i);
      values[i] = load_values(c, range);
      if (c > 1) positions_[c]->remove(range);
    });
  }

  // How many ranges or buckets one step handles at once: many per thread, so
  // that the threads wait for each other seldom and uneven tasks even out,
  // but few enough that `bytes_each` apiece stays within `budget`.
  std::uint32_t group_size(std::uint64_t bytes_each, std::uint64_t budget) const {
    if (job_.threads <= 1) return 1;
    const std::uint64_t fit = budget / std::max<std::uint64_t>(1, bytes_each);
    return std::uint32_t(std::clamp<std::uint64_t>(fit, 1, std::uint64_t(job_.threads) * 16));
  }

  void table(int t, double p0, double p1) {
    const int c = t - 1;
    const int pos_bits = job_.position_bits();
    const std::uint64_t upper = job_.table_size[t];
    const std::uint64_t c_range = range_size(c);
    const BucketOf range_of(c_range, job_.table_size[c]);
    const std::uint32_t c_ranges = range_count(c);
    const unsigned threads = job_.threads;

    job_.phase("compress", t, "A");
    // A: kept entries of t by left position; tasks start on whole words of
    // the kept flags.
    const RecordLayout a_layout(pos_bits, kOffsetBits, pos_bits);
    BucketFiles a_buckets(*job_.temps, job_.tmp_dir, "c" + std::to_string(t) + "a", c_ranges,
                          a_layout.bytes, storage_for(upper, a_layout.bytes));
    {
      auto stagers = make_stagers(a_buckets, threads, stager_bytes_);
      {
        const File back_file = File::open_read(job_.back_path[t]);
        std::optional<File> kept_file;
        if (t < 7) kept_file.emplace(File::open_read(job_.kept_path[t]));
        // Tasks run from the file's end backwards, and the file is cut
        // behind them, so that its space comes back while this step's
        // records go to disk rather than after. A task's part starts on a
        // whole byte (on a multiple of 64 values).
        const std::size_t tasks = task_count(upper, threads, 1 << 16);
        std::mutex cut_mutex;
        std::vector<bool> done(tasks, false);
        std::size_t unread_parts = tasks;  // parts [0, unread_parts) not all read yet
        parallel_for(threads, tasks, [&](std::size_t order, unsigned w) {
          const std::size_t task = tasks - 1 - order;
          const std::uint64_t begin = upper * task / tasks / 64 * 64;
          const std::uint64_t end = task + 1 == tasks ? upper : upper * (task + 1) / tasks / 64 * 64;
          const auto finish = [&] {
            const std::lock_guard lock(cut_mutex);
            done[task] = true;
            const std::size_t before = unread_parts;
            while (unread_parts > 0 && done[unread_parts - 1]) --unread_parts;
            if (unread_parts == before) return;
            const std::uint64_t first = upper * unread_parts / tasks / 64 * 64;
            shrink_file(job_.back_path[t], first * std::uint64_t(job_.back_bits()) / 8);
          };
          if (begin >= end) {
            finish();
            return;
          }
          // Buffers no larger than the part: whole reads for parts of a few
          // hundred KiB cost the more copying the more tasks (threads).
          BitFileReader back(back_file, job_.back_bits(), begin, 0,
                             std::size_t(std::min<std::uint64_t>(job_.task_read_bytes(),
                                                                 (end - begin) * job_.back_bits() / 8 + 64)));
          std::optional<KeptFlagsReader> kept;
          if (kept_file) {
            kept.emplace(*kept_file, std::size_t(std::min<std::uint64_t>(job_.task_read_bytes(), (end - begin) / 8 + 8)));
          }
          BucketFiles::Stager& stager = *stagers[w];
          for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint64_t b = back.next();
            if (kept && !kept->next(i)) continue;
            const std::uint64_t left = b >> kOffsetBits;
            const std::uint64_t offset = b & ((1u << kOffsetBits) - 1);
            // A stager slot has spare bytes after it, as pack needs.
            a_layout.pack_value(stager.slot(range_of(left)), left, offset, i);
          }
          finish();
        });
      }
      // The files read are removed before what is staged goes to disk: with
      // many threads most of this step's records are still staged here.
      job_.temps->remove(job_.back_path[t]);
      if (t < 7) job_.temps->remove(job_.kept_path[t]);
      flush_all(stagers);
    }
    job_.report(p0, p1, 0.2);

    job_.phase("compress", t, "B");
    // B: new (left, right) by new left. A group of ranges at a time: their
    // values and the next range's (a pair may reach into it) are loaded
    // together, then each task maps one range's kept entries.
    const int key_bits = value_bits(c);
    const std::uint64_t key_domain = c == 1 ? (std::uint64_t(1) << k_) : job_.kept_count[c];
    const std::uint32_t b_count = buckets_;
    const std::uint64_t b_range = std::max<std::uint64_t>(1, (key_domain + b_count - 1) / b_count);
    const BucketOf bucket_of(b_range, key_domain);
    const RecordLayout b_layout(key_bits, key_bits, pos_bits);
    BucketFiles b_buckets(*job_.temps, job_.tmp_dir, "c" + std::to_string(t) + "b", b_count,
                          b_layout.bytes, storage_for(upper, b_layout.bytes));
    {
      auto stagers = make_stagers(b_buckets, threads, stager_bytes_);
      // The ranges of the next group load in the tasks that map this one, so
      // two groups' values are held at once.
      const std::uint32_t group = group_size(c_range * sizeof(Value), job_.buffer_bytes / 8);
      std::vector<std::vector<Value>> values;  // values[i]: range from + i
      load_ranges(c, 0, std::min(c_ranges, group + 1), values);
      std::vector<std::vector<Value>> pending;  // the next group's ranges after its first
      for (std::uint32_t from = 0; from < c_ranges; from += group) {
        const std::uint32_t to = std::min(c_ranges, from + group);
        const std::uint32_t load_from = std::min(c_ranges, to + 1);
        const std::uint32_t load_to = std::min(c_ranges, to + group + 1);
        pending.assign(load_to - load_from, {});
        const std::size_t map_tasks = to - from;
        parallel_for(threads, map_tasks + (load_to - load_from), [&](std::size_t i, unsigned w) {
          if (i >= map_tasks) {
            const std::uint32_t range = load_from + std::uint32_t(i - map_tasks);
            pending[i - map_tasks] = load_values(c, range);
            if (c > 1) positions_[c]->remove(range);
            return;
          }
          const std::uint32_t a = from + std::uint32_t(i);
          const std::vector<Value>& current = values[i];
          static const std::vector<Value> none;
          const std::vector<Value>& next = i + 1 < values.size() ? values[i + 1] : none;
          const std::uint64_t first = std::uint64_t(a) * c_range;
          auto value = [&](std::uint64_t position) {
            const std::uint64_t j = position - first;
            const Value v = j < current.size() ? current[j]
                                    : j - current.size() < next.size() ? next[j - current.size()]
                                                                       : kNone;
            if (v == kNone) throw ruvo::RuntimeError("plotting failed: child entry was pruned");
            return std::uint64_t(v);
          };
          BucketFiles::Stager& stager = *stagers[w];
          a_buckets.read(a, kReadChunk, [&](const std::uint8_t* data, std::size_t n) {
            for (std::size_t r = 0; r < n; ++r) {
              const std::uint8_t* rec = data + r * a_layout.bytes;
              const std::uint64_t left = read_bits(rec, 0, pos_bits);
              const std::uint64_t offset = read_bits(rec, pos_bits, kOffsetBits);
              const std::uint64_t position = read_bits(rec, pos_bits + kOffsetBits, pos_bits);
              const std::uint64_t new_left = value(left);
              const std::uint64_t new_right = value(left + offset);
              b_layout.pack_value(stager.slot(bucket_of(new_left)), new_left, new_right, position);
            }
          });
          a_buckets.remove(a);
        });
        // The last range of this group's values is the first of the next.
        std::vector<Value> carried = std::move(values.back());
        values.assign(1, std::move(carried));
        for (auto& v : pending) values.push_back(std::move(v));
        job_.report(p0, p1, 0.2 + 0.4 * to / c_ranges);
      }
      flush_all(stagers);
    }
    // Table 1's x values are read by this step of table 2 only.
    if (c == 1) job_.temps->remove(job_.back_path[1]);

    job_.phase("compress", t, "C");
    // C: parks of S_{t-1}; new positions of t by y-order position. A group of
    // buckets at a time: each task sorts one bucket and sends each child's
    // rank (its new position, known from the bucket sizes before it) to the
    // bucket of its old position; then the group's parks are written.
    const RecordLayout c_layout(pos_bits, 0, value_bits(t));
    positions_[t] = std::make_unique<BucketFiles>(*job_.temps, job_.tmp_dir,
                                                  "c" + std::to_string(t) + "c", range_count(t),
                                                  c_layout.bytes, storage_for(upper, c_layout.bytes));
    const std::uint64_t t_range = range_size(t);
    const BucketOf t_range_of(t_range, job_.table_size[t]);
    std::uint64_t largest = 0;
    for (std::uint32_t b = 0; b < b_count; ++b) largest = std::max(largest, b_buckets.records(b));
    // Per child: its record and the radix sort's second buffer (or a Child),
    // and its key and other value for the parks.
    const std::uint32_t group = group_size(largest * (2 * sizeof(PackedChild) + 16), job_.buffer_bytes / 3);
    auto stagers = make_stagers(*positions_[t], threads, stager_bytes_);
    std::vector<SortSpace> spaces(std::min<std::uint32_t>(group, threads));
    // Where (left - the bucket's least left, right) fit one word, children
    // sort as one key: smaller records and one comparison.
    const bool packed = bit_width_for(b_range) + key_bits <= 64;
    const int packed_bits = bit_width_for(b_range) + key_bits;
    ParkWriter parks(out_, header_.tables[t - 2]);
    std::uint64_t rank = 0;
    ParkInput& keys = keys_;
    ParkInput& others = others_;
    for (std::uint32_t from = 0; from < b_count; from += group) {
      const std::uint32_t to = std::min(b_count, from + group);
      std::vector<std::uint64_t> starts(to - from + 1, 0);  // group offsets of the buckets
      for (std::uint32_t b = from; b < to; ++b) starts[b - from + 1] = starts[b - from] + b_buckets.records(b);
      keys.resize(starts.back());
      others.resize(starts.back());
      parallel_for(threads, to - from, [&](std::size_t i, unsigned w) {
        const std::uint32_t b = from + std::uint32_t(i);
        const std::uint64_t start = starts[i], size = starts[i + 1] - starts[i];
        const unsigned sort_threads = to - from == 1 ? threads : 1;  // a lone bucket has them all
        BucketFiles::Stager& stager = *stagers[w];
        auto emit = [&](std::size_t j, std::uint64_t left, std::uint64_t right, std::uint64_t position) {
          keys[start + j] = left;
          others[start + j] = right;
          c_layout.pack_value(stager.slot(t_range_of(position)), position, 0, rank + start + j);
        };
        if (packed) {
          const std::uint64_t low = std::uint64_t(b) * b_range;
          const std::uint64_t right_mask = low_mask(key_bits);
          std::vector<PackedChild>& bucket = spaces[w].packed;
          bucket.clear();
          bucket.reserve(std::size_t(size));
          b_buckets.read(b, kReadChunk, [&](const std::uint8_t* data, std::size_t n) {
            for (std::size_t r = 0; r < n; ++r) {
              const std::uint8_t* rec = data + r * b_layout.bytes;
              const std::uint64_t left = read_bits(rec, 0, key_bits);
              if (left - low >= b_range) throw ruvo::RuntimeError("plotting failed: child in the wrong bucket");
              bucket.push_back({((left - low) << key_bits) | read_bits(rec, key_bits, key_bits),
                                read_bits(rec, 2 * key_bits, pos_bits)});
            }
          });
          if (bucket.size() != size) throw ruvo::RuntimeError("plotting failed: bucket size changed");
          b_buckets.remove(b);
          if (sort_threads > 1) {
            sort_runs(bucket, [](const PackedChild& a, const PackedChild& b) { return a.key < b.key; }, sort_threads);
          } else {
            if (b_range <= kCountedLefts) {
              sort_by_left(bucket, spaces[w].scratch, spaces[w].starts, b_range, key_bits);
            } else {
              radix_sort(bucket, spaces[w].scratch, packed_bits);
            }
          }
          for (std::size_t j = 0; j < bucket.size(); ++j) {
            const PackedChild& child = bucket[j];
            emit(j, low + (child.key >> key_bits), child.key & right_mask, child.position);
          }
          return;
        }
        std::vector<Child>& bucket = spaces[w].children;
        bucket.clear();
        bucket.reserve(std::size_t(size));
        b_buckets.read(b, kReadChunk, [&](const std::uint8_t* data, std::size_t n) {
          for (std::size_t r = 0; r < n; ++r) {
            const std::uint8_t* rec = data + r * b_layout.bytes;
            bucket.push_back({read_bits(rec, 0, key_bits), read_bits(rec, key_bits, key_bits),
                              read_bits(rec, 2 * key_bits, pos_bits)});
          }
        });
        if (bucket.size() != size) throw ruvo::RuntimeError("plotting failed: bucket size changed");
        b_buckets.remove(b);
        sort_runs(bucket, [](const Child& a, const Child& b) {
            return a.left != b.left ? a.left < b.left : a.right < b.right;
          }, sort_threads);
        for (std::size_t j = 0; j < bucket.size(); ++j) emit(j, bucket[j].left, bucket[j].right, bucket[j].position);
      });
      parks.add_many(keys.data(), others.data(), keys.size(), threads);
      rank += keys.size();
      job_.report(p0, p1, 0.6 + 0.4 * to / b_count);
    }
    flush_all(stagers);
    parks.finish();
    out_.start_writeback();  // the final flush then waits for little more than the last table
    overflow_[t - 2] = parks.overflow();
    header_.tables[t - 2].overflow_count = parks.overflow_count();
    if (rank != job_.kept_count[t]) throw ruvo::RuntimeError("plotting failed: kept count changed");
    positions_[c].reset();
  }

  // Sorts by `less` on up to `threads` threads: sorted runs in parallel,
  // then merged pairwise, the merges of one level in parallel. No two
  // children share (left, right), so the order is the same for any number of
  // runs.
  template <typename T, typename Less>
  static void sort_runs(std::vector<T>& items, Less less, unsigned threads) {
    if (items.size() < 65536 || threads <= 1) {
      std::sort(items.begin(), items.end(), less);
      return;
    }
    const std::size_t runs = threads;
    std::vector<std::size_t> bounds(runs + 1);
    for (std::size_t i = 0; i <= runs; ++i) bounds[i] = items.size() * i / runs;
    parallel_for(threads, runs, [&](std::size_t r, unsigned) {
      std::sort(items.begin() + std::ptrdiff_t(bounds[r]), items.begin() + std::ptrdiff_t(bounds[r + 1]), less);
    });
    for (std::size_t width = 1; width < runs; width *= 2) {
      const std::size_t merges = (runs - width + 2 * width - 1) / (2 * width);
      parallel_for(threads, merges, [&](std::size_t m, unsigned) {
        const std::size_t r = m * 2 * width;
        const std::size_t end = std::min(runs, r + 2 * width);
        std::inplace_merge(items.begin() + std::ptrdiff_t(bounds[r]), items.begin() + std::ptrdiff_t(bounds[r + width]),
                           items.begin() + std::ptrdiff_t(bounds[end]), less);
      });
    }
  }

  // S7: y_7 >> 6 in y order with each root's position in S6, and the index.
  void roots() {
    job_.phase("roots");
    IndexBuilder index(out_, header_);
    ParkWriter parks(out_, header_.tables[6], &index);
    const File f7_file = File::open_read(job_.f7_path);
    const std::uint32_t ranges = range_count(7);
    const std::uint32_t group = group_size(range_size(7) * 16, job_.buffer_bytes / 4);
    std::vector<std::vector<Value>> positions;
    ParkInput& keys = keys_;
    ParkInput& others = others_;
    std::vector<std::uint64_t> starts;
    std::uint64_t done = 0;  // roots of the groups before
    for (std::uint32_t from = 0; from < ranges; from += group) {
      const std::uint32_t to = std::min(ranges, from + group);
      load_ranges(7, from, to, positions);
      starts.assign(positions.size() + 1, 0);
      for (std::size_t i = 0; i < positions.size(); ++i) starts[i + 1] = starts[i] + positions[i].size();
      keys.resize(starts.back());
      others.resize(starts.back());
      // Each range's roots in a task: their y_7 >> 6 values from where the range begins.
      parallel_for(job_.threads, positions.size(), [&](std::size_t i, unsigned) {
        BitFileReader f7(f7_file, k_, done + starts[i], 0,
                         std::size_t(std::min<std::uint64_t>(job_.task_read_bytes(),
                                                             positions[i].size() * k_ / 8 + 64)));
        for (std::size_t j = 0; j < positions[i].size(); ++j) {
          const Value position = positions[i][j];
          if (position == kNone) throw ruvo::RuntimeError("plotting failed: root without position");
          keys[starts[i] + j] = f7.next();
          others[starts[i] + j] = position;
        }
      });
      done += starts.back();
      parks.add_many(keys.data(), others.data(), keys.size(), job_.threads);
    }
    parks.finish();
    index.finish();
    overflow_[6] = parks.overflow();
    header_.tables[6].overflow_count = parks.overflow_count();
    positions_[7].reset();
    job_.temps->remove(job_.f7_path);
  }

 public:
  static constexpr Value kNone = std::numeric_limits<Value>::max();
  std::array<std::vector<std::uint8_t>, kStoredTables> overflow_;

 private:
  PlotJob& job_;
  const File& out_;
  PlotHeader& header_;
  int k_;
  std::uint32_t buckets_ = 1;
  std::size_t stager_bytes_ = 4096;
  std::array<std::unique_ptr<BucketFiles>, 8> positions_;
  // The parks' input, kept from table to table: a group's worth is many
  // pages, and faulting them in again for every table cost the threads more
  // than the work on them.
  ParkInput keys_, others_;
};

}  // namespace

void compress_pass(PlotJob& job, const File& out, PlotHeader& header) {
  // Values are below 2^(k + 1) - 1, so 32 bits hold them and the "none"
  // mark up to k = 31.
  std::array<std::vector<std::uint8_t>, kStoredTables> overflow;
  if (job.k <= 31) {
    Compressor<std::uint32_t> compressor(job, out, header);
    compressor.run();
    overflow = std::move(compressor.overflow_);
  } else {
    Compressor<std::uint64_t> compressor(job, out, header);
    compressor.run();
    overflow = std::move(compressor.overflow_);
  }
  // Overflow records follow the index; then the data ends.
  std::uint64_t position = header.tables[6].end();
  for (const auto& level : header.index_levels) {
    position = std::max(position, level.offset + level.entries * header.index_entry_bytes);
  }
  for (int i = 0; i < kStoredTables; ++i) {
    header.tables[i].overflow_offset = position;
    const auto& records = overflow[i];
    if (!records.empty()) out.write_at(records.data(), records.size(), position);
    position += records.size();
  }
  header.data_end = position;
}

}  // namespace qvrxpos::plotting
