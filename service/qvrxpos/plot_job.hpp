#pragma once
// Internal to the plotter: the state of one plotting run shared by its passes.
//   forward: tables 1..7 sorted by y in buckets; writes per table, in y order,
//            the x values (table 1) or the back pointers (left position << 12 |
//            right - left) into the table below, and y_7 >> 6 for table 7.
//   prune:   marks, table 7 down to 2, the entries some kept entry uses.
//   compress: tables 2..7 renumbered, sorted by left child and written as parks.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "qvrxpos/construction.hpp"
#include "qvrxpos/disk_plotter.hpp"
#include "qvrxpos/file_io.hpp"
#include "qvrxpos/plot_format.hpp"
#include "qvrxpos/progress.hpp"
#include "qvrxpos/temp_files.hpp"

namespace qvrxpos::plotting {

inline constexpr int kOffsetBits = 12;  // right - left of a matching pair is below 4096
inline constexpr std::uint32_t kPairParkEntries = 2048;
inline constexpr std::uint32_t kRootParkEntries = 4096;

struct PlotJob {
  PlotId id{};
  int k = 0;
  ruvo::Bytes memo;
  std::string tmp_dir, tmp2_dir;
  std::uint64_t buffer_bytes = 0;
  std::uint32_t min_buckets = 0;
  unsigned threads = 1;
  std::uint32_t stripe = 65536;
  bool nobitfield = false;
  PlotterOptions options;
  TempFiles* temps = nullptr;
  Progress* progress = nullptr;

  // forward results, index t = table (1..7)
  std::array<std::uint64_t, 8> table_size{};
  std::array<std::string, 8> back_path;  // table 1: x values; 2..7: back pointers
  std::string f7_path;                   // y_7 >> 6 per table-7 entry
  // prune results: kept flags of tables 2..6 (table 7 keeps all), and counts
  std::array<std::string, 8> kept_path;
  std::array<std::uint64_t, 8> kept_count{};

  int y_bits() const { return k + kExtraBits; }
  int position_bits() const { return k + 1; }
  int back_bits() const { return position_bits() + kOffsetBits; }
  // The read buffer one task may hold for one file: every thread's tasks
  // together hold at most a sixteenth of the buffer per file they read.
  std::size_t task_read_bytes() const {
    const std::uint64_t share = buffer_bytes / 16 / std::max(1u, threads);
    return std::size_t(std::clamp<std::uint64_t>(share, 64 << 10, 1 << 20));
  }
  // Names the phase that starts now: `stem`, then the table (if any) and `part`.
  void phase(const char* stem, int table = 0, const char* part = nullptr) const {
    if (!options.on_phase) return;
    std::string name = stem;
    if (table > 0) name.append(" ").append(std::to_string(table));
    if (part != nullptr) name.append(" ").append(part);
    options.on_phase(name);
  }
  // Reports progress within [from, to) of the whole run.
  void report(double from, double to, double part) const {
    progress->update(from + (to - from) * part);
  }
};

// Smallest power of two >= v.
inline std::uint32_t power_of_two_at_least(std::uint64_t v) {
  std::uint32_t p = 1;
  while (p < v && p < (1u << 30)) p <<= 1;
  return p;
}

void forward_pass(PlotJob& job);
void prune_pass(PlotJob& job);
// Writes S1..S7 and the index into `out` as laid out in `header`, filling in
// the overflow parts and data_end.
void compress_pass(PlotJob& job, const File& out, PlotHeader& header);

}  // namespace qvrxpos::plotting
