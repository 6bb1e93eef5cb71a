// The compress pass splits its work by thread count and by how many buckets
// fit in the buffer at once; none of that may change a byte of the plot.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "qvrxpos/file_io.hpp"
#include "qvrxpos/plot_format.hpp"
#include "qvrxpos/test_plot.hpp"

namespace qvrxpos {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ThreadCase {
  const char* name;
  std::uint32_t buffer_mib;
  std::uint32_t buckets;
  double slack;  // below zero: many parks overflow, whose records are numbered in park order
};

void PrintTo(const ThreadCase& c, std::ostream* out) { *out << c.name; }

class CompressThreads : public testing::TestWithParam<ThreadCase> {};

TEST_P(CompressThreads, OneAndFourThreadsWriteTheSameBytes) {
  const ThreadCase& c = GetParam();
  test::TestPlot one, four;
  test::make_plot(one, c.buffer_mib, c.buckets, 1, c.slack);
  test::make_plot(four, c.buffer_mib, c.buckets, 4, c.slack);
  const std::string bytes = read_all(one.path);
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(bytes == read_all(four.path));
  if (c.slack < 0) {
    const File file = File::open_read(one.path);
    std::vector<std::uint8_t> head(kMaxHeaderBytes);
    head.resize(file.read_some_at(head.data(), head.size(), 0));
    std::uint64_t overflowing = 0;
    for (const auto& t : parse_header(head, bytes.size()).tables) overflowing += t.overflow_count;
    EXPECT_GT(overflowing, 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plots, CompressThreads,
    testing::Values(ThreadCase{"few_large_buckets", 64, 16, 8.0},
                    ThreadCase{"many_small_buckets", 16, 64, 8.0},
                    ThreadCase{"overflowing_parks", 64, 16, -1.0}),
    [](const testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvrxpos
