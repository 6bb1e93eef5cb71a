#pragma once
// Internal to the plotter: writes the parks of one stored table front to back,
// collecting overflow records, and (for S7) feeds the index levels.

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
  void finish();
  // Overflow records in index order, and their count.
  const std::vector<std::uint8_t>& overflow() const { return overflow_; }
  std::uint64_t overflow_count() const { return overflow_count_; }

 private:
  void write_park();
  const StoredTable& table_;
  IndexBuilder* index_;
  BufferedWriter writer_;
  std::vector<std::uint64_t> keys_, others_;
  std::vector<std::uint8_t> park_, record_, overflow_;
  std::uint64_t overflow_count_ = 0;
  std::uint64_t parks_ = 0;
  std::uint64_t entries_ = 0;
};

}  // namespace qvrxpos::plotting
