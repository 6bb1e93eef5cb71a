#pragma once
// Reads entries of an open plot file by position, with bounds checks on every
// value; a short-lived object (one per lookup) that caches the parks it read.
// Not thread-safe itself; any number of readers may share one File.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "qvrxpos/file_io.hpp"
#include "qvrxpos/plot_format.hpp"

namespace qvrxpos {

// Positional reads of plot files made by readers on the calling thread.
std::uint64_t& plot_reads_on_this_thread();

class PlotReader {
 public:
  PlotReader(const PlotHeader& header, const File& file) : header_(header), file_(file) {}

  // (key, other) of stored table S{table + 1} at `position`.
  std::pair<std::uint64_t, std::uint64_t> entry(int table, std::uint64_t position);
  // Positions in S6 of the roots whose y_7 >> 6 equals target, in S7 order.
  std::vector<std::uint64_t> roots_for(std::uint64_t target);
  // Reads the parks that hold `positions` of a table, in parallel when asked.
  void prefetch(int table, const std::vector<std::uint64_t>& positions, bool parallel);
  // Every entry of a stored table, in order (for checks and tools).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> read_table(int table);

 private:
  struct Park {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> overflow;  // keys in full when the park overflowed
    std::size_t entries = 0;
  };
  Park load_park(int table, std::uint64_t index) const;
  const Park& park(int table, std::uint64_t index);
  std::uint64_t key_of(const StoredTable& t, const Park& p, std::size_t j) const;
  std::vector<std::uint64_t> keys_of(const StoredTable& t, const Park& p) const;
  std::vector<std::uint64_t> read_index_block(std::size_t level, std::uint64_t block);

  const PlotHeader& header_;
  const File& file_;
  std::map<std::pair<int, std::uint64_t>, Park> cache_;
};

}  // namespace qvrxpos
