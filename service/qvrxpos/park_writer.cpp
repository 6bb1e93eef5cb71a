/*
 * Entries come in as key and partner value, are gathered into parks of a fixed entry count,
 * encoded and written one after another from the table's offset. Single entries wait in keys_ and
 * others_ until a park is full, while add_many encodes whole parks straight from the caller's
 * arrays on several threads. A park whose encoding fails to fit gets a record in overflow_,
 * numbered in park order. The first key of a park goes to the IndexBuilder, if there is one, which
 * passes it up its levels. finish() comes last, writes the partly filled park and compares the
 * totals with the sizes laid out beforehand.
 */
#include "qvrxpos/park_writer.hpp"

#include <algorithm>
#include <cstring>

#include "base/error_kinds.hpp"
#include "qvrxpos/worker_pool.hpp"

namespace qvrxpos::plotting {
namespace {

[[noreturn]] void internal(const std::string& what) {
  throw ruvo::RuntimeError("plotting failed: " + what);
}

}  // namespace

IndexBuilder::IndexBuilder(const File& out, PlotHeader& header) : header_(header) {
  for (const auto& level : header.index_levels) {
    levels_.push_back(std::make_unique<BufferedWriter>(out, level.offset, 1 << 16));
    counts_.push_back(0);
  }
}

// A key climbs to the next level only when it opens a block of the current one. With blocks of 4
// entries, level 0 takes every key, level 1 takes keys 0, 4, 8, and so on. A key that opens a
// block on every disk level ends in top_; without disk levels each key does.
void IndexBuilder::add_park(std::uint64_t first_key) {
  for (std::size_t l = 0; l < levels_.size(); ++l) {
    const std::uint64_t index = counts_[l]++;
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(first_key >> (8 * i));
    // The low bytes come first, so cutting the entry to index_entry_bytes drops high bytes only.
    // The width must not exceed the 8 bytes prepared here.
    levels_[l]->write(bytes, std::size_t(header_.index_entry_bytes));
    if (index % header_.index_block_entries != 0) return;
  }
  top_.push_back(first_key);
}

void IndexBuilder::finish() {
  for (std::size_t l = 0; l < levels_.size(); ++l) {
    levels_[l]->flush();
    if (counts_[l] != header_.index_levels[l].entries) internal("index level size");
  }
  if (top_.size() != header_.index_top.size()) internal("index top size");
  // The replacement has the same length as the old list, so the header's serialised size stays as
  // planned.
  header_.index_top = top_;
}

ParkWriter::ParkWriter(const File& out, const StoredTable& table, IndexBuilder* index)
    : table_(table), index_(index), writer_(out, table.offset), out_(out),
      park_(table.park.park_bytes() + 16), record_(table.park.overflow_record_bytes() + 16) {
  keys_.reserve(table.park.entries_per_park);
  others_.reserve(table.park.entries_per_park);
}

// Equal keys may follow each other. The first entry of a park is passed without a previous key, so
// order is compared within a park.
void ParkWriter::check_entry(std::uint64_t key, std::uint64_t other, const std::uint64_t* previous_key) const {
  if (key >= table_.key_domain || other >= table_.other_domain) internal("park value out of range");
  if (previous_key != nullptr && key < *previous_key) internal("park keys out of order");
}

void ParkWriter::add(std::uint64_t key, std::uint64_t other) {
  check_entry(key, other, keys_.empty() ? nullptr : &keys_.back());
  keys_.push_back(key);
  others_.push_back(other);
  ++entries_;
  if (keys_.size() == table_.park.entries_per_park) write_park();
}

void ParkWriter::add_many(const std::uint64_t* keys, const std::uint64_t* others, std::size_t n,
                          unsigned threads) {
  std::size_t i = 0;
  // With 2048 entries per park, 2000 waiting and n = 5000, this loop adds 48, two whole parks take
  // 4096 and the last loop leaves 856 waiting.
  while (i < n && !keys_.empty()) {  // close the open park first
    add(keys[i], others[i]);
    ++i;
  }
  const std::size_t per_park = table_.park.entries_per_park;
  const std::size_t park_bytes = table_.park.park_bytes();
  const std::size_t parks = (n - i) / per_park;
  if (parks > 0) {
    const std::uint64_t* first_keys = keys + i;
    const std::uint64_t* first_others = others + i;
    if (parks * park_bytes > batch_capacity_) {
      batch_ = std::make_unique_for_overwrite<std::uint8_t[]>(parks * park_bytes);
      batch_capacity_ = parks * park_bytes;
    }
    std::uint8_t* const batch = batch_.get();
    batch_overflows_.assign(parks, 0);
    const unsigned workers = std::max(1u, threads);
    if (scratch_.size() < workers) scratch_.resize(workers);
    // Tasks share no output: a task writes its own slice of the batch and its own flag byte, and
    // uses the scratch buffer of its worker.
    parallel_for(workers, parks, [&](std::size_t p, unsigned w) {
      const std::uint64_t* park_keys = first_keys + p * per_park;
      const std::uint64_t* park_others = first_others + p * per_park;
      for (std::size_t j = 0; j < per_park; ++j) {
        check_entry(park_keys[j], park_others[j], j == 0 ? nullptr : &park_keys[j - 1]);
      }
      std::vector<std::uint8_t>& scratch = scratch_[w];
      // Encoding goes through scratch because the bytes after a park in the batch belong to the
      // next park, which another thread may be writing.
      scratch.assign(park_bytes + 16, 0);
      if (!encode_park(table_.park, park_keys, park_others, per_park, scratch.data())) batch_overflows_[p] = 1;
      std::memcpy(batch + p * park_bytes, scratch.data(), park_bytes);
    });
    // Overflow indexes count in park order, so overflowing parks are finished here, in order.
    for (std::size_t p = 0; p < parks; ++p) {
      if (batch_overflows_[p] != 0) {
        encode_overflow(first_keys + p * per_park, first_others + p * per_park, per_park,
                        batch + p * park_bytes);
      }
      if (index_ != nullptr) index_->add_park(first_keys[p * per_park]);
    }
    // The parks go to the file in parallel parts: copying a table's worth
    // into the file's pages on one thread held up the others.
    const std::size_t bytes = parks * park_bytes;
    const std::uint64_t at = writer_.take(bytes);
    // One part per whole MiB, at least one and at most two per worker: 10 MiB on 4 workers gives 8
    // parts.
    const std::size_t parts = std::clamp<std::size_t>(bytes >> 20, 1, std::size_t(workers) * 2);
    parallel_for(workers, parts, [&](std::size_t part, unsigned) {
      const std::size_t begin = bytes * part / parts, end = bytes * (part + 1) / parts;
      out_.write_at(batch + begin, end - begin, at + begin);
    });
    parks_ += parks;
    entries_ += parks * per_park;
    i += parks * per_park;
  }
  for (; i < n; ++i) add(keys[i], others[i]);
}

void ParkWriter::encode_overflow(const std::uint64_t* keys, const std::uint64_t* others, std::size_t n,
                                 std::uint8_t* park) {
  std::memset(park_.data(), 0, park_.size());
  std::memset(record_.data(), 0, record_.size());
  encode_overflow_park(table_.park, keys, others, n, overflow_count_, park_.data(), record_.data());
  const std::size_t bytes = table_.park.overflow_record_bytes();
  // The records stay in memory until the caller fetches them, so their total is capped at 64 MiB.
  if (overflow_.size() + bytes > (std::size_t(64) << 20)) internal("too many overflowing parks");
  overflow_.insert(overflow_.end(), record_.begin(), record_.begin() + std::ptrdiff_t(bytes));
  ++overflow_count_;
  // write_park passes park_ itself as the target, and memcpy must not be given overlapping ranges.
  if (park != park_.data()) std::memcpy(park, park_.data(), table_.park.park_bytes());
}

// Needs at least one waiting entry, since keys_[0] feeds the index. The park may be short when
// finish() calls this.
void ParkWriter::write_park() {
  std::memset(park_.data(), 0, park_.size());
  if (!encode_park(table_.park, keys_.data(), others_.data(), keys_.size(), park_.data())) {
    encode_overflow(keys_.data(), others_.data(), keys_.size(), park_.data());
  }
  writer_.write(park_.data(), table_.park.park_bytes());
  if (index_ != nullptr) index_->add_park(keys_[0]);
  ++parks_;
  keys_.clear();
  others_.clear();
}

void ParkWriter::finish() {
  if (!keys_.empty()) write_park();
  writer_.flush();
  if (entries_ != table_.entries || parks_ != table_.parks()) internal("table size changed");
}

}  // namespace qvrxpos::plotting
