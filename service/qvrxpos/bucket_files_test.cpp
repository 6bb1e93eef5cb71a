#include "qvrxpos/bucket_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.hpp"

namespace qvrxpos {
namespace {

using Storage = BucketFiles::Storage;

std::string storage_name(const testing::TestParamInfo<Storage>& info) {
  return info.param == Storage::files ? "Files" : "Memory";
}

class BucketStorage : public testing::TestWithParam<Storage> {};

// Workers append to the same buckets at once, as the plotter's threads do:
// every record comes back exactly once, none is lost or overwritten.
TEST_P(BucketStorage, ConcurrentAppendsToOneBucketAllReadBack) {
  quorvex::test::TempDir dir;
  TempFiles temps("appends.planet", {dir.path().string()});
  constexpr std::uint32_t kBuckets = 2;
  constexpr int kThreads = 8;
  constexpr std::uint64_t kChunks = 150;
  constexpr std::uint64_t kPerChunk = 32;
  BucketFiles files(temps, dir.path().string(), "appends.planet", kBuckets, sizeof(std::uint64_t), GetParam());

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
TEST_P(BucketStorage, PartsReadTheirOwnRecords) {
  quorvex::test::TempDir dir;
  TempFiles temps("parts.planet", {dir.path().string()});
  BucketFiles files(temps, dir.path().string(), "parts.planet", 1, 3, GetParam());
  std::vector<std::uint8_t> records;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    for (int b = 0; b < 3; ++b) records.push_back(std::uint8_t(i >> (8 * b)));
  }
  // In pieces of uneven size, so that parts cross from one piece to the next.
  for (std::size_t at = 0, piece = 1; at < records.size(); at += 3 * piece, piece = piece * 2 % 97 + 1) {
    files.append(0, records.data() + at, std::min(3 * piece, records.size() - at));
  }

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
  const std::vector<std::uint32_t> middle = part(305, 250);
  ASSERT_EQ(middle.size(), 250u);
  for (std::uint32_t i = 0; i < 250; ++i) EXPECT_EQ(middle[i], 305 + i);
  EXPECT_EQ(part(999, 1), std::vector<std::uint32_t>{999});
  EXPECT_TRUE(part(1000, 0).empty());
  EXPECT_THROW(part(990, 11), std::runtime_error);
  EXPECT_THROW(part(1001, 0), std::runtime_error);
}

// Stagers on several threads fill blocks, hand full ones over and, at the
// flush, the partly filled rest (some under half full, some over): every
// record comes back once, in its own bucket, with the counts right; a
// removed bucket is empty.
TEST_P(BucketStorage, StagedRecordsComeBackOnceInTheirBuckets) {
  quorvex::test::TempDir dir;
  TempFiles temps("staged.planet", {dir.path().string()});
  constexpr std::uint32_t kBuckets = 5;
  constexpr unsigned kThreads = 4;
  constexpr std::size_t kRecord = 5;
  BucketFiles files(temps, dir.path().string(), "staged.planet", kBuckets, kRecord, GetParam());
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < kThreads; ++t) {
    workers.emplace_back([&files, t] {
      BucketFiles::Stager stager(files, 16 * kRecord);
      // Thread t puts 100 * t + 7 * b + 3 records into bucket b: block
      // hand-overs and rests of every size.
      for (std::uint32_t b = 0; b < kBuckets; ++b) {
        for (std::uint32_t i = 0; i < 100 * t + 7 * b + 3; ++i) {
          const std::uint32_t value = (t << 24) | (b << 16) | i;
          std::uint8_t* slot = stager.slot(b);
          slot[0] = std::uint8_t(b);
          std::memcpy(slot + 1, &value, 4);
          std::memset(slot + kRecord, 0xEE, 16);  // the spare bytes are the caller's
        }
      }
      stager.flush(t % kBuckets);
    });
  }
  for (auto& worker : workers) worker.join();
  for (std::uint32_t b = 0; b < kBuckets; ++b) {
    std::vector<std::uint32_t> seen, expected;
    for (unsigned t = 0; t < kThreads; ++t) {
      for (std::uint32_t i = 0; i < 100 * t + 7 * b + 3; ++i) expected.push_back((t << 24) | (b << 16) | i);
    }
    files.read(b, 7 * kRecord, [&](const std::uint8_t* data, std::size_t n) {
      for (std::size_t r = 0; r < n; ++r) {
        EXPECT_EQ(data[r * kRecord], b);
        std::uint32_t value;
        std::memcpy(&value, data + r * kRecord + 1, 4);
        seen.push_back(value);
      }
    });
    EXPECT_EQ(files.records(b), expected.size()) << "bucket " << b;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected) << "bucket " << b;
  }
  files.remove(2);
  EXPECT_EQ(files.records(2), 0u);
  bool called = false;
  files.read(2, 4096, [&](const std::uint8_t*, std::size_t) { called = true; });
  EXPECT_FALSE(called);
}

INSTANTIATE_TEST_SUITE_P(BucketFiles, BucketStorage, testing::Values(Storage::files, Storage::memory),
                         storage_name);

}  // namespace
}  // namespace qvrxpos
