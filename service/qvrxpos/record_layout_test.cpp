#include "qvrxpos/record_layout.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qvrxpos::plotting {
namespace {

struct LayoutCase {
  const char* name;
  int y, meta, back;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

// Layouts of both passes: fields that end inside a word, exactly on a word's
// end and across several words; no metadata or no back pointer.
const LayoutCase kLayouts[] = {
    {"table1_k18", 24, 18, 0},         {"table3_k22", 28, 88, 44},   {"table4_k50", 56, 200, 63},
    {"roots_k22", 28, 0, 44},          {"positions", 25, 0, 39},     {"keys", 30, 30, 27},
    {"one_word", 20, 20, 24},          {"two_words", 64, 40, 24},    {"meta_whole_words", 40, 128, 1},
};

class RecordLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Records packed one after another (each overwriting the tail of the one
// before) hold the fields' bits at their places, as ORing each field into
// cleared bytes puts them; bits above a field's width are dropped, and the
// rest of the last record's last word is zero. Each record unpacks to its
// fields.
TEST_P(RecordLayoutTest, PackedRecordsHoldTheirFieldsAndUnpack) {
  const LayoutCase& c = GetParam();
  const RecordLayout layout(c.y, c.meta, c.back);
  std::mt19937_64 random{std::uint64_t(c.y * 1000 + c.meta * 10 + c.back)};
  constexpr std::size_t kRecords = 40;
  struct Fields {
    std::uint64_t y, back, meta[4];
  };
  std::vector<Fields> fields(kRecords);
  std::vector<std::uint8_t> packed(kRecords * layout.bytes + 16, 0xAA);
  std::vector<std::uint8_t> expected(kRecords * layout.bytes + 16, 0);
  for (std::size_t i = 0; i < kRecords; ++i) {
    Fields& f = fields[i];
    f.y = random();
    f.back = random();
    for (auto& w : f.meta) w = random();
    layout.pack(packed.data() + i * layout.bytes, f.y, f.meta, f.back);
    const std::uint64_t bit = i * layout.bytes * 8;
    or_bits(expected.data(), bit, f.y, c.y);
    int offset = c.y;
    for (int w = 0, left = c.meta; left > 0; ++w, left -= 64) {
      const int n = left < 64 ? left : 64;
      or_bits(expected.data(), bit + offset, f.meta[w] >> (64 - n), n);
      offset += n;
    }
    or_bits(expected.data(), bit + offset, f.back, c.back);
  }
  // The last record's words, to the end of the last one.
  const std::size_t end = (kRecords - 1) * layout.bytes + (layout.bytes + 7) / 8 * 8;
  for (std::size_t b = 0; b < end; ++b) ASSERT_EQ(packed[b], expected[b]) << "byte " << b;
  for (std::size_t i = 0; i < kRecords; ++i) {
    Entry<4> e{};
    unpack<4>(layout, packed.data() + i * layout.bytes, e);
    EXPECT_EQ(e.y, fields[i].y & low_mask(c.y)) << "record " << i;
    EXPECT_EQ(e.back, c.back > 0 ? fields[i].back & low_mask(c.back) : 0) << "record " << i;
    for (int w = 0; w < 4; ++w) {
      const int left = c.meta - 64 * w;
      const std::uint64_t want = left >= 64 ? fields[i].meta[w] : left > 0 ? fields[i].meta[w] & ~low_mask(64 - left) : 0;
      EXPECT_EQ(e.meta[w], want) << "record " << i << " word " << w;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RecordLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The compress steps' layouts (metadata of one value below 64 bits) in one
// word, in two, and past 128 bits: pack_value writes the bytes pack writes,
// record after record.
const LayoutCase kValueLayouts[] = {
    {"first_step", 23, 12, 23}, {"middle_step", 23, 23, 23}, {"last_step", 23, 0, 23},
    {"exactly_64", 30, 10, 24}, {"exactly_128", 60, 40, 28}, {"over_128", 60, 50, 40},
};

class RecordValueLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RecordValueLayoutTest, PackValueWritesWhatPackWrites) {
  const LayoutCase& c = GetParam();
  const RecordLayout layout(c.y, c.meta, c.back);
  std::mt19937_64 random{std::uint64_t(c.y * 1000 + c.meta * 10 + c.back)};
  constexpr std::size_t kRecords = 40;
  std::vector<std::uint8_t> general(kRecords * layout.bytes + 16, 0xAA), by_value(general);
  for (std::size_t i = 0; i < kRecords; ++i) {
    const std::uint64_t y = random(), meta = random() & low_mask(c.meta), back = random();
    const std::uint64_t left_aligned = c.meta > 0 ? meta << (64 - c.meta) : 0;
    layout.pack(general.data() + i * layout.bytes, y, &left_aligned, back);
    layout.pack_value(by_value.data() + i * layout.bytes, y, meta, back);
  }
  const std::size_t end = kRecords * layout.bytes;
  for (std::size_t b = 0; b < end; ++b) ASSERT_EQ(by_value[b], general[b]) << "byte " << b;
}

INSTANTIATE_TEST_SUITE_P(Layouts, RecordValueLayoutTest, ::testing::ValuesIn(kValueLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvrxpos::plotting
