#include "qvrxpos/park_writer.hpp"

#include <cstring>

#include "base/error_kinds.hpp"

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

void IndexBuilder::add_park(std::uint64_t first_key) {
  for (std::size_t l = 0; l < levels_.size(); ++l) {
    const std::uint64_t index = counts_[l]++;
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(first_key >> (8 * i));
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
  header_.index_top = top_;
}

ParkWriter::ParkWriter(const File& out, const StoredTable& table, IndexBuilder* index)
    : table_(table), index_(index), writer_(out, table.offset),
      park_(table.park.park_bytes() + 16), record_(table.park.overflow_record_bytes() + 16) {
  keys_.reserve(table.park.entries_per_park);
  others_.reserve(table.park.entries_per_park);
}

void ParkWriter::add(std::uint64_t key, std::uint64_t other) {
  if (key >= table_.key_domain || other >= table_.other_domain) internal("park value out of range");
  if (!keys_.empty() && key < keys_.back()) internal("park keys out of order");
  keys_.push_back(key);
  others_.push_back(other);
  ++entries_;
  if (keys_.size() == table_.park.entries_per_park) write_park();
}

void ParkWriter::write_park() {
  std::memset(park_.data(), 0, park_.size());
  if (!encode_park(table_.park, keys_.data(), others_.data(), keys_.size(), park_.data())) {
    std::memset(park_.data(), 0, park_.size());
    std::memset(record_.data(), 0, record_.size());
    encode_overflow_park(table_.park, keys_.data(), others_.data(), keys_.size(), overflow_count_,
                         park_.data(), record_.data());
    const std::size_t bytes = table_.park.overflow_record_bytes();
    if (overflow_.size() + bytes > (std::size_t(64) << 20)) internal("too many overflowing parks");
    overflow_.insert(overflow_.end(), record_.begin(), record_.begin() + std::ptrdiff_t(bytes));
    ++overflow_count_;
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
