/*
 * Lookups in a stored plot are answered by reading single parks and checking what they hold.
 * roots_for goes from the index top in the header down the disk levels to the S7 parks and returns
 * positions in S6, which entry() can then follow table by table. Those calls share parks through
 * cache_, and prefetch fills it ahead, if asked with parallel reads. Pool threads run only
 * load_park, which leaves the cache alone; cache_ has no lock here, so one reader must not serve
 * two lookups at once. Values that break the header's limits or the sort order throw.
 */
#include "qvrxpos/plot_reader.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/error_kinds.hpp"
#include "qvrxpos/bits.hpp"

namespace qvrxpos {
namespace {

[[noreturn]] void corrupt(const std::string& what) {
  throw ruvo::RuntimeError("corrupt plot: " + what);
}

// A few threads shared by every prover of the process for parallel reads; they
// live until the process ends.
class ReadPool {
 public:
  explicit ReadPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      // The detached threads keep using this object, so it must outlive them.
      std::thread([this] { run(); }).detach();
    }
  }

  template <typename Fn>
  auto submit(Fn fn) -> std::future<decltype(fn())> {
    // std::function needs a copyable callable and a packaged_task can only be moved, hence the
    // shared pointer. The task also stores an exception from fn in the future, so none escapes
    // into run().
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return future;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the lock released, so other threads can queue and take jobs meanwhile.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

ReadPool& read_pool() {
  static ReadPool* pool = new ReadPool(8);  // never destroyed: its threads run on
  return *pool;
}

}  // namespace

// A separate counter for each thread: reads made on a pool thread do not show up in the caller's
// count.
std::uint64_t& plot_reads_on_this_thread() {
  thread_local std::uint64_t reads = 0;
  return reads;
}

PlotReader::Park PlotReader::load_park(int table, std::uint64_t index) const {
  const StoredTable& t = header_.tables[table];
  if (index >= t.parks()) corrupt("park index out of range");
  Park p;
  const std::size_t size = t.park.park_bytes();
  // The 16 bytes after the park stay zero, as the read fills only size bytes.
  p.bytes.assign(size + 16, 0);
  file_.read_at(p.bytes.data(), size, t.offset + index * size);
  ++plot_reads_on_this_thread();
  // The last park may be short: with 5000 entries and 2048 per park, park 2 holds 5000 - 4096 =
  // 904.
  p.entries = std::size_t(std::min<std::uint64_t>(t.park.entries_per_park,
                                                  t.entries - index * t.park.entries_per_park));
  // An overflowing park carries the number of its record. The keys are then decoded from the
  // record, while the partner values still come from the park itself.
  if (park_is_overflow(t.park, p.bytes.data())) {
    const std::uint64_t record = park_overflow_index(t.park, p.bytes.data());
    if (record >= t.overflow_count) corrupt("overflow index out of range");
    const std::size_t record_size = t.park.overflow_record_bytes();
    p.overflow.assign(record_size + 16, 0);
    file_.read_at(p.overflow.data(), record_size, t.overflow_offset + record * record_size);
    ++plot_reads_on_this_thread();
  }
  return p;
}

const PlotReader::Park& PlotReader::park(int table, std::uint64_t index) {
  const auto key = std::make_pair(table, index);
  auto it = cache_.find(key);
  // The park is loaded before anything is inserted, so a failed read leaves no empty entry behind.
  if (it == cache_.end()) it = cache_.emplace(key, load_park(table, index)).first;
  return it->second;
}

std::uint64_t PlotReader::key_of(const StoredTable& t, const Park& p, std::size_t j) const {
  // An empty overflow buffer marks an ordinary park. The caller must keep j below p.entries.
  const std::uint64_t key = p.overflow.empty() ? park_key(t.park, p.bytes.data(), j)
                                               : overflow_key(t.park, p.overflow.data(), j);
  if (key >= t.key_domain) corrupt("value out of range");
  return key;
}

// Decodes and checks a whole park. A park from load_park has at least one entry, so callers may
// use front() and back() on the result.
std::vector<std::uint64_t> PlotReader::keys_of(const StoredTable& t, const Park& p) const {
  std::vector<std::uint64_t> keys(p.entries);
  if (p.overflow.empty()) {
    park_keys(t.park, p.bytes.data(), p.entries, keys.data());
  } else {
    for (std::size_t j = 0; j < p.entries; ++j) keys[j] = overflow_key(t.park, p.overflow.data(), j);
  }
  for (std::size_t j = 0; j < keys.size(); ++j) {
    if (keys[j] >= t.key_domain || (j > 0 && keys[j] < keys[j - 1])) corrupt("park keys out of order");
  }
  return keys;
}

std::pair<std::uint64_t, std::uint64_t> PlotReader::entry(int table, std::uint64_t position) {
  const StoredTable& t = header_.tables[table];
  if (position >= t.entries) corrupt("position out of range");
  // With 2048 entries per park, position 5000 is entry 904 of park 2.
  const std::uint64_t index = position / t.park.entries_per_park;
  const std::size_t j = std::size_t(position % t.park.entries_per_park);
  const Park& p = park(table, index);
  const std::uint64_t other = park_other(t.park, p.bytes.data(), j);
  if (other >= t.other_domain) corrupt("value out of range");
  return {key_of(t, p, j), other};
}

void PlotReader::prefetch(int table, const std::vector<std::uint64_t>& positions, bool parallel) {
  const StoredTable& t = header_.tables[table];
  std::vector<std::uint64_t> missing;
  for (std::uint64_t position : positions) {
    if (position >= t.entries) corrupt("position out of range");
    const std::uint64_t index = position / t.park.entries_per_park;
    // Several positions often share a park; without this search it would be loaded once for each
    // of them.
    if (!cache_.count({table, index}) &&
        std::find(missing.begin(), missing.end(), index) == missing.end()) {
      missing.push_back(index);
    }
  }
  // A single load gains nothing from the pool, so it runs on this thread.
  if (!parallel || missing.size() < 2) {
    for (std::uint64_t index : missing) park(table, index);
    return;
  }
  // The loads use this reader, its file and its header: every one must be over
  // before a failure leaves, or they would run on after the lookup has ended.
  std::vector<std::future<Park>> parks;
  std::exception_ptr failure;
  try {
    // Space is reserved before the first submit, so push_back cannot fail to allocate and lose the
    // future of a load already queued. Dropping such a future would not wait for its load.
    parks.reserve(missing.size());
    for (std::uint64_t index : missing) {
      parks.push_back(read_pool().submit([this, table, index] { return load_park(table, index); }));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::size_t i = 0; i < parks.size(); ++i) {
    try {
      // get() waits for the load to end. The loop goes on after a failure for that reason, keeping
      // the first exception and storing no further parks.
      Park loaded = parks[i].get();
      if (!failure) cache_.emplace(std::make_pair(table, missing[i]), std::move(loaded));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    // load_park counted on the pool thread's counter, so the park is counted again for the caller.
    ++plot_reads_on_this_thread();
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::uint64_t> PlotReader::read_index_block(std::size_t level, std::uint64_t block) {
  const IndexLevel& l = header_.index_levels[level];
  const std::uint64_t first = block * header_.index_block_entries;
  if (first >= l.entries) corrupt("index block out of range");
  // The last block may be short: with 16384 entries per block and 40000 in the level, block 2
  // starts at 32768 and holds 7232.
  const std::size_t count =
      std::size_t(std::min<std::uint64_t>(header_.index_block_entries, l.entries - first));
  const std::size_t width = std::size_t(header_.index_entry_bytes);
  std::vector<std::uint8_t> bytes(count * width);
  file_.read_at(bytes.data(), bytes.size(), l.offset + first * width);
  ++plot_reads_on_this_thread();
  std::vector<std::uint64_t> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < width; ++b) v |= std::uint64_t(bytes[i * width + b]) << (8 * b);
    values[i] = v;
  }
  return values;
}

// Returns the S6 positions of all roots equal to target, or an empty list. Equal keys can spread
// over several parks, so the search starts at the last park that begins below target and reads on
// from there.
std::vector<std::uint64_t> PlotReader::roots_for(std::uint64_t target) {
  const StoredTable& t = header_.tables[6];
  std::vector<std::uint64_t> found;
  if (t.parks() == 0) return found;
  // The last block (or park) whose first key is below target, level by level.
  auto last_below = [target](const std::vector<std::uint64_t>& values) {
    // Strictly below matters: with first keys 10, 20, 20, 30 and target 20 this picks the park
    // starting at 10, since it may already end in 20s. A target at or below the first value gives
    // 0.
    const auto it = std::lower_bound(values.begin(), values.end(), target);
    return it == values.begin() ? std::size_t(0) : std::size_t(it - values.begin() - 1);
  };
  const std::vector<std::uint64_t>& top = header_.index_top;
  // Relies on the rule in parse_header that a table with parks has at least one top value.
  std::uint64_t index = last_below(top);
  // Each chosen value is the first value of the block (or park) below it; a
  // damaged index would otherwise send the search to a wrong park quietly.
  std::uint64_t first = top[index];
  // First key of the park after the chosen one, when the index shows it.
  bool next_known = false;
  std::uint64_t next_first = 0;
  if (header_.index_levels.empty() && index + 1 < top.size()) {
    // Without disk levels the top values are themselves the first keys of the parks.
    next_known = true;
    next_first = top[index + 1];
  }
  for (std::size_t level = header_.index_levels.size(); level-- > 0;) {
    const std::vector<std::uint64_t> values = read_index_block(level, index);
    if (values.front() != first) corrupt("index levels disagree");
    for (std::size_t i = 1; i < values.size(); ++i) {
      if (values[i] < values[i - 1]) corrupt("index out of order");
    }
    const std::size_t j = last_below(values);
    // Turns the place within the block into one within the level: block 2, entry 5 gives 2 * 16384
    // + 5 = 32773. That number names the block to read one level down or, after level 0, the S7
    // park.
    const std::uint64_t next = index * header_.index_block_entries + j;
    // Only level 0 holds first keys of parks. If the chosen one is the last in its block, the next
    // lies in a block that was not read, so it stays unknown.
    next_known = level == 0 && j + 1 < values.size();
    if (next_known) next_first = values[j + 1];
    first = values[j];
    index = next;
  }
  for (std::uint64_t q = index; q < t.parks(); ++q) {
    const Park& p = park(6, q);
    const std::vector<std::uint64_t> keys = keys_of(t, p);
    if (q == index && keys.front() != first) corrupt("index disagrees with the root parks");
    if (q == index + 1 && next_known && keys.front() != next_first) {
      corrupt("index disagrees with the root parks");
    }
    // This park begins above target, and later ones cannot hold smaller keys.
    if (q > index && keys.front() > target) break;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (keys[j] == target) {
        const std::uint64_t other = park_other(t.park, p.bytes.data(), j);
        if (other >= t.other_domain) corrupt("value out of range");
        // About one root answers a challenge; thousands mean a damaged file.
        if (found.size() >= 4096) corrupt("too many roots for one challenge");
        found.push_back(other);
      }
    }
    if (keys.back() > target) break;
    // The next first key is never below target here, so if it differs it is larger and the next
    // park need not be read.
    if (q == index && next_known && next_first != target) break;
  }
  return found;
}

// Returns the whole table in stored order, so element i is the entry at position i. Parks are
// loaded past cache_, which would otherwise keep the full table in memory a second time.
std::vector<std::pair<std::uint64_t, std::uint64_t>> PlotReader::read_table(int table) {
  const StoredTable& t = header_.tables[table];
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  entries.reserve(t.entries);
  for (std::uint64_t q = 0; q < t.parks(); ++q) {
    const Park p = load_park(table, q);
    const std::vector<std::uint64_t> keys = keys_of(t, p);
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const std::uint64_t other = park_other(t.park, p.bytes.data(), j);
      if (other >= t.other_domain) corrupt("value out of range");
      entries.emplace_back(keys[j], other);
    }
  }
  return entries;
}

}  // namespace qvrxpos
