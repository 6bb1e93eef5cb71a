// A park's encoder against its decoder: keys and other values come back as
// written for full and partly filled parks, every Rice parameter used, long
// gaps between keys and values that fill their whole width; deltas beyond
// the park's budget are refused rather than cut.

#include "qvrxpos/park.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qvrxpos {
namespace {

struct ParkCase {
  const char* name;
  std::uint32_t entries_per_park;
  std::size_t entries;  // written into the park
  int key_bits, other_bits, rice;
  std::uint64_t gap;    // every 7th key lies this far beyond the one before
};

void PrintTo(const ParkCase& c, std::ostream* out) { *out << c.name; }

class ParkRoundTrip : public testing::TestWithParam<ParkCase> {};

TEST_P(ParkRoundTrip, KeysAndOthersComeBackAsWritten) {
  const ParkCase& c = GetParam();
  ParkLayout layout;
  layout.entries_per_park = c.entries_per_park;
  layout.key_bits = c.key_bits;
  layout.other_bits = c.other_bits;
  layout.rice = c.rice;
  std::vector<std::uint64_t> keys(c.entries), others(c.entries);
  std::uint64_t key = (std::uint64_t(1) << c.key_bits) / 3;
  std::uint64_t needed = 0;  // delta bits
  for (std::size_t j = 0; j < c.entries; ++j) {
    const std::uint64_t delta = j == 0 ? 0 : j % 7 == 0 ? c.gap : (j * 2654435761u) % 23;
    key += delta;
    if (j > 0) needed += (delta >> c.rice) + 1 + c.rice;
    keys[j] = key;
    // All ones now and then: a value's top bits must not spill over.
    const std::uint64_t ones = ~std::uint64_t(0) >> (64 - c.other_bits);
    others[j] = j % 5 == 0 ? ones : (j * 0x9E3779B97F4A7C15u) >> (64 - c.other_bits);
  }
  ASSERT_LT(key, std::uint64_t(1) << c.key_bits);
  layout.delta_bits = std::uint32_t(needed + 64);

  std::vector<std::uint8_t> park(layout.park_bytes() + 16, 0);
  ASSERT_TRUE(encode_park(layout, keys.data(), others.data(), c.entries, park.data()));
  EXPECT_FALSE(park_is_overflow(layout, park.data()));
  std::vector<std::uint64_t> decoded(c.entries);
  park_keys(layout, park.data(), c.entries, decoded.data());
  EXPECT_EQ(decoded, keys);
  for (std::size_t j = 0; j < c.entries; ++j) {
    ASSERT_EQ(park_other(layout, park.data(), j), others[j]) << "other " << j;
  }
  for (std::size_t j = c.entries; j < c.entries_per_park; ++j) {
    ASSERT_EQ(park_other(layout, park.data(), j), 0u) << "unused slot " << j;
  }

  // One bit short of what the deltas need: refused.
  if (c.entries > 1) {
    layout.delta_bits = std::uint32_t(needed - 1);
    std::vector<std::uint8_t> small(layout.park_bytes() + 16, 0);
    EXPECT_FALSE(encode_park(layout, keys.data(), others.data(), c.entries, small.data()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parks, ParkRoundTrip,
    testing::Values(ParkCase{"full_rice0", 2048, 2048, 23, 23, 0, 3},
                    ParkCase{"partly_filled_rice3", 2048, 700, 30, 29, 3, 40},
                    ParkCase{"long_gaps_rice2", 300, 300, 40, 17, 2, 1000},
                    ParkCase{"wide_values_rice0", 64, 64, 50, 61, 0, 200},
                    ParkCase{"one_entry", 16, 1, 20, 13, 1, 0}),
    [](const testing::TestParamInfo<ParkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvrxpos
