#pragma once
// Internal to the plotter: writes the parks of one stored table front to back,
// collecting overflow records, and (for S7) feeds the index levels.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qvrxpos/file_io.hpp"
#include "qvrxpos/plot_format.hpp"

namespace qvrxpos::plotting {

class IndexBuilder {
 public:
  IndexBuilder(const File& out, PlotHeader& header);
  void add_park(std::uint64_t first_key);
  void finish();

 private:
  PlotHeader& header_;
  std::vector<std::unique_ptr<BufferedWriter>> levels_;
  std::vector<std::uint64_t> counts_;
  std::vector<std::uint64_t> top_;
};

class ParkWriter {
 public:
  ParkWriter(const File& out, const StoredTable& table, IndexBuilder* index = nullptr);
  void add(std::uint64_t key, std::uint64_t other);
  // The same as add() for each of the n entries in turn, with the whole parks
  // among them encoded on up to `threads` threads; the bytes written do not
  // depend on `threads`.
  void add_many(const std::uint64_t* keys, const std::uint64_t* others, std::size_t n, unsigned threads);
  void finish();
  // Overflow records in index order, and their count.
  const std::vector<std::uint8_t>& overflow() const { return overflow_; }
  std::uint64_t overflow_count() const { return overflow_count_; }

 private:
  void write_park();
  void check_entry(std::uint64_t key, std::uint64_t other, const std::uint64_t* previous_key) const;
  // Takes park bytes encoded as overflowing in place: rewrites them with the
  // next overflow index and keeps the overflow record.
  void encode_overflow(const std::uint64_t* keys, const std::uint64_t* others, std::size_t n,
                       std::uint8_t* park);
  const StoredTable& table_;
  IndexBuilder* index_;
  BufferedWriter writer_;
  const File& out_;
  std::vector<std::uint64_t> keys_, others_;
  std::vector<std::uint8_t> park_, record_, overflow_;
  std::unique_ptr<std::uint8_t[]> batch_;             // whole parks of one add_many, not cleared
  std::size_t batch_capacity_ = 0;
  std::vector<std::vector<std::uint8_t>> scratch_;    // one park (+16 spare bytes) per thread
  std::vector<std::uint8_t> batch_overflows_;         // per park of one add_many
  std::uint64_t overflow_count_ = 0;
  std::uint64_t parks_ = 0;
  std::uint64_t entries_ = 0;
};

}  // namespace qvrxpos::plotting
