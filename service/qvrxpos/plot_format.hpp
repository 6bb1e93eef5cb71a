#pragma once
// The plot file header: what a plot holds and where each part lies. The file is
//   header | S1..S6 parks (child pairs) | S7 parks (root keys) |
//   S7 index levels | overflow records | zero padding (k >= 30 size floor)
// S1 holds the leaf pairs (x_left, x_right) of table 2, sorted by x_left;
// S2..S6 hold, for tables 3..7, the positions (left, right) of the two
// children in the stored table below, sorted by left; S7 holds y_7 >> 6 of
// every root with its position in S6, sorted. The S7 index has disk levels
// (level 0: first key of every S7 park; level l+1: first value of each block
// of level l) and a small top level kept in the header itself.
// All integers little-endian; a SHA-256 of the header closes it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "qvrxpos/construction.hpp"
#include "qvrxpos/park.hpp"

namespace qvrxpos {

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kMaxHeaderBytes = 128 * 1024;
inline constexpr std::size_t kMaxMemoBytes = 65535;
inline constexpr std::size_t kMaxTopEntries = 128;
inline constexpr std::size_t kMaxReadBytes = 64 * 1024;
inline constexpr int kStoredTables = 7;

struct StoredTable {
  std::uint64_t offset = 0;
  std::uint64_t entries = 0;
  std::uint64_t key_domain = 0;    // keys are below this
  std::uint64_t other_domain = 0;  // others are below this
  ParkLayout park;
  std::uint64_t overflow_offset = 0;
  std::uint64_t overflow_count = 0;

  std::uint64_t parks() const {
    return park.entries_per_park == 0 ? 0
                                      : (entries + park.entries_per_park - 1) / park.entries_per_park;
  }
  std::uint64_t end() const { return offset + parks() * park.park_bytes(); }
};

struct IndexLevel {
  std::uint64_t offset = 0;
  std::uint64_t entries = 0;
};

struct PlotHeader {
  PlotId id{};
  int k = 0;
  int compression_level = 0;
  ruvo::Bytes memo;
  std::array<StoredTable, kStoredTables> tables;  // S1..S7 at 0..6
  std::uint32_t index_block_entries = 0;
  int index_entry_bytes = 0;
  std::vector<IndexLevel> index_levels;  // on disk, level 0 first
  std::vector<std::uint64_t> index_top;  // first value of each block of the last disk level
                                         // (or of each S7 park when there is none)
  std::uint64_t data_end = 0;

  // The serialised size, known before the values are final.
  std::size_t serialized_size() const;
};

ruvo::Bytes serialize_header(const PlotHeader& header);

// Parses and checks a header; `file_size` is the plot file's size (0: do not
// check against a file). Throws ruvo::RuntimeError naming what is wrong.
PlotHeader parse_header(ruvo::ByteView bytes, std::uint64_t file_size);

// The header's length as stored in its first bytes (after magic and version);
// throws when the bytes are no plot header. Needs at least kHeaderPrefixBytes.
inline constexpr std::size_t kHeaderPrefixBytes = 24;
std::size_t header_length(ruvo::ByteView prefix);

// The smallest file size that the harvester accepts for an uncompressed plot.
std::uint64_t minimum_plot_file_size(int k);

// Index geometry shared by the plotter and the prover.
int index_entry_bytes_for(int k);
std::uint32_t index_block_entries_for(int k);

}  // namespace qvrxpos
