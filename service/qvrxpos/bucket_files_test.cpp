#include "qvrxpos/bucket_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "support/test_paths.hpp"

namespace qvrxpos {
namespace {

// Workers append to the same buckets at once, as the plotter's threads do:
// every record comes back exactly once, none is lost or overwritten.
TEST(BucketFiles, ConcurrentAppendsToOneBucketAllReadBack) {
  quorvex::test::TempDir dir;
  TempFiles temps("appends.planet", {dir.path().string()});
  constexpr std::uint32_t kBuckets = 2;
  constexpr int kThreads = 8;
  constexpr std::uint64_t kChunks = 150;
  constexpr std::uint64_t kPerChunk = 32;
  BucketFiles files(temps, dir.path().string(), "appends.planet", kBuckets, sizeof(std::uint64_t));

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&files, t] {
      std::vector<std::uint8_t> chunk(kPerChunk * sizeof(std::uint64_t));
      for (std::uint64_t c = 0; c < kChunks; ++c) {
        for (std::uint64_t r = 0; r < kPerChunk; ++r) {
          const std::uint64_t value = (std::uint64_t(t) << 32) | (c * kPerChunk + r);
          std::memcpy(chunk.data() + r * sizeof value, &value, sizeof value);
        }
        files.append(std::uint32_t(c % kBuckets), chunk.data(), chunk.size());
      }
    });
  }
  for (auto& worker : workers) worker.join();

  std::vector<std::uint64_t> seen;
  for (std::uint32_t b = 0; b < kBuckets; ++b) {
    EXPECT_EQ(files.records(b), kThreads * kChunks * kPerChunk / kBuckets) << "bucket " << b;
    files.read(b, 4096, [&](const std::uint8_t* data, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t value;
        std::memcpy(&value, data + i * sizeof value, sizeof value);
        seen.push_back(value);
      }
    });
  }
  std::vector<std::uint64_t> expected;
  for (int t = 0; t < kThreads; ++t)
    for (std::uint64_t i = 0; i < kChunks * kPerChunk; ++i) expected.push_back((std::uint64_t(t) << 32) | i);
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), expected.size());
  const auto [got, want] = std::mismatch(seen.begin(), seen.end(), expected.begin());
  EXPECT_TRUE(got == seen.end()) << "record " << std::hex << *want << " is missing or doubled";
}

// The plotter reads one bucket in parts on several threads: each part is
// exactly its records, in chunks that reuse the caller's buffer, and a part
// past the end is an error rather than a short read.
TEST(BucketFiles, PartsReadTheirOwnRecords) {
  quorvex::test::TempDir dir;
  TempFiles temps("parts.planet", {dir.path().string()});
  BucketFiles files(temps, dir.path().string(), "parts.planet", 1, 3);
  std::vector<std::uint8_t> records;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    for (int b = 0; b < 3; ++b) records.push_back(std::uint8_t(i >> (8 * b)));
  }
  files.append(0, records.data(), records.size());

  std::vector<std::uint8_t> buffer;
  auto part = [&](std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint32_t> got;
    files.read_part(0, first, count, 64, buffer, [&](const std::uint8_t* data, std::size_t n) {
      EXPECT_LE(n, 64u / 3);
      for (std::size_t i = 0; i < n; ++i) {
        got.push_back(data[3 * i] | (data[3 * i + 1] << 8) | (data[3 * i + 2] << 16));
      }
    });
    return got;
  };
  const std::vector<std::uint32_t> middle = part(300, 250);
  ASSERT_EQ(middle.size(), 250u);
  for (std::uint32_t i = 0; i < 250; ++i) EXPECT_EQ(middle[i], 300 + i);
  EXPECT_EQ(part(999, 1), std::vector<std::uint32_t>{999});
  EXPECT_TRUE(part(1000, 0).empty());
  EXPECT_THROW(part(990, 11), std::runtime_error);
  EXPECT_THROW(part(1001, 0), std::runtime_error);
}

}  // namespace
}  // namespace qvrxpos
