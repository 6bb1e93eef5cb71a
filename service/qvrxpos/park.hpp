#pragma once
// A park: a fixed number of entries (key, other) sorted by key, stored in a
// fixed number of bytes so that park p of a table lies at a computable offset.
// Layout, bit-packed big-endian:
//   first key (key_bits) | overflow flag (1) | others (entries * other_bits) |
//   Rice-coded key deltas (delta_bits)
// A park whose deltas do not fit (vanishingly rare with the chosen slack) sets
// the flag, holds the index of an overflow record in its delta area, and keeps
// every key in full in that record. Value types and pure functions.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvrxpos {

struct ParkLayout {
  std::uint32_t entries_per_park = 0;
  int key_bits = 0;
  int other_bits = 0;
  int rice = 0;
  std::uint32_t delta_bits = 0;

  std::uint64_t park_bits() const {
    return std::uint64_t(key_bits) + 1 + std::uint64_t(entries_per_park) * other_bits + delta_bits;
  }
  std::size_t park_bytes() const { return std::size_t((park_bits() + 7) / 8); }
  std::size_t overflow_record_bytes() const {
    return std::size_t((std::uint64_t(entries_per_park) * key_bits + 7) / 8);
  }
};

// Chooses the Rice parameter and delta budget for `count` sorted keys below
// `key_domain`. slack_sigmas widens the budget beyond the expected size.
ParkLayout make_park_layout(std::uint32_t entries_per_park, int key_bits, int other_bits,
                            std::uint64_t key_domain, std::uint64_t count, double slack_sigmas);

// Encodes n (1..entries_per_park) entries with non-decreasing keys into `out`
// (park_bytes() + 8 bytes, zeroed by the caller). Returns false when the
// deltas do not fit; then call encode_overflow_park instead.
bool encode_park(const ParkLayout& layout, const std::uint64_t* keys, const std::uint64_t* others,
                 std::size_t n, std::uint8_t* out);

// Writes the park with the overflow flag and `overflow_index`, and the keys in
// full into `record` (overflow_record_bytes() + 8 bytes, zeroed).
void encode_overflow_park(const ParkLayout& layout, const std::uint64_t* keys,
                          const std::uint64_t* others, std::size_t n,
                          std::uint64_t overflow_index, std::uint8_t* out, std::uint8_t* record);

// Reading side. Throws ruvo::RuntimeError on a delta stream that runs past its
// budget (a corrupt park).
bool park_is_overflow(const ParkLayout& layout, const std::uint8_t* park);
std::uint64_t park_overflow_index(const ParkLayout& layout, const std::uint8_t* park);
std::uint64_t park_other(const ParkLayout& layout, const std::uint8_t* park, std::size_t j);
// Keys 0..n-1 of a normal park (n <= entries_per_park).
void park_keys(const ParkLayout& layout, const std::uint8_t* park, std::size_t n,
               std::uint64_t* keys);
// Key j of a normal park, decoding only the deltas before it.
std::uint64_t park_key(const ParkLayout& layout, const std::uint8_t* park, std::size_t j);
// Key j of an overflow record.
std::uint64_t overflow_key(const ParkLayout& layout, const std::uint8_t* record, std::size_t j);

}  // namespace qvrxpos
