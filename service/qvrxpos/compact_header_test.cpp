/*
 * Checks that packing a header's layout and unpacking it again loses nothing, and that altered
 * bytes are refused. Each round-trip case builds a header from the shared test plot, edits it or
 * not, packs it and unpacks into a fresh header, and the two are compared in serialized form. The
 * refusal test starts from the same plot's packed layout and cuts or lengthens it, then tries
 * made-up bytes.
 */
#include "qvrxpos/compact_header.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <ostream>
#include <string>

#include "base/error_kinds.hpp"
#include "qvrxpos/test_plot.hpp"

namespace qvrxpos {
namespace {

PlotHeader header_of_test_plot() {
  std::ifstream in(test::shared_plot().path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ruvo::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The fixed-size prefix tells how long the whole header is, so the parser gets exactly those
  // bytes of the plot.
  return parse_header(view.first(header_length(view.first(kHeaderPrefixBytes))), 0);
}

// The layout of a real plot, then of values a parsed header never holds
// together: the largest integers, several index levels, a top out of order
// and none at all.
struct LayoutCase {
  const char* name;
  // A function rather than a ready header, so the plot is read when a test runs, not during static
  // initialization.
  PlotHeader (*make)();
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

const LayoutCase kLayouts[] = {
    {"real_plot", header_of_test_plot},
    {"extremes",
     [] {
       PlotHeader h = header_of_test_plot();
       constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
       for (StoredTable& t : h.tables) {
         t.offset = kMax;
         t.entries = kMax - 1;
         t.key_domain = std::uint64_t(1) << 63;
         t.other_domain = 0;
         t.park.entries_per_park = std::numeric_limits<std::uint32_t>::max();
         t.park.key_bits = 255;
         t.park.delta_bits = std::numeric_limits<std::uint32_t>::max();
         t.overflow_offset = kMax;
         t.overflow_count = 1;
       }
       h.index_levels = {{kMax, 1}, {0, kMax}, {12345, 678}};
       // Neighbours fall as well as rise: kMax to 0 is a difference of 1 modulo 2^64, and must
       // still come back as 0.
       h.index_top = {kMax, 0, 5, kMax, 1};
       h.data_end = kMax;
       return h;
     }},
    {"no_index", [] {
       PlotHeader h = header_of_test_plot();
       h.index_levels.clear();
       h.index_top.clear();
       return h;
     }},
};

class CompactLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CompactLayoutTest, ExpandsToTheSameHeader) {
  const PlotHeader original = GetParam().make();
  const ruvo::Bytes compact = compact_layout(original);
  // Only the layout comes back; the rest stays as the caller set it.
  PlotHeader expanded;
  expanded.id = original.id;
  expanded.k = original.k;
  expanded.compression_level = original.compression_level;
  expanded.memo = original.memo;
  expand_layout(compact, expanded);
  EXPECT_EQ(serialize_header(expanded), serialize_header(original));
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, CompactLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompactLayout, BytesItDidNotMakeAreRefused) {
  const ruvo::Bytes compact = compact_layout(header_of_test_plot());
  // Shared by all four calls below; only the exception is checked, not what a refused call leaves
  // here.
  PlotHeader h;
  EXPECT_THROW(expand_layout(ruvo::ByteView(compact).first(compact.size() - 1), h), ruvo::ValueError);
  ruvo::Bytes longer = compact;
  longer.push_back(0);
  EXPECT_THROW(expand_layout(longer, h), ruvo::ValueError);
  EXPECT_THROW(expand_layout(ruvo::Bytes(11, 0xff), h), ruvo::ValueError);  // an overlong number
  EXPECT_THROW(expand_layout(ruvo::Bytes(200, 0x7f), h), ruvo::ValueError);
}

}  // namespace
}  // namespace qvrxpos
