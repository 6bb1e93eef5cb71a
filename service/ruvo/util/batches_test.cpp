/*
 * Checks how to_batches cuts a vector or set into batches, each with its entries and a count of
 * what is still to come. The list and set tests gather a whole sequence through collect and
 * compare the result. The last two tests call begin() and step the iterator by hand, because they
 * check when an error or a copy happens.
 */
#include "ruvo/util/batches.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::util {
namespace {

template <class C>
std::vector<Batch<typename BatchSequence<C>::value_type>> collect(const C& c, std::int64_t size) {
  std::vector<Batch<typename BatchSequence<C>::value_type>> out;
  for (const auto& batch : to_batches(c, size)) out.push_back(batch);
  return out;
}

// One row builds the list 1..count. entries and remaining run in parallel, one element per
// expected batch, so they must have equal length.
struct ListCase {
  int count;
  std::int64_t batch_size;
  std::vector<std::vector<int>> entries;
  std::vector<std::int64_t> remaining;
};

TEST(ToBatches, ListsAreCutInOrderWithRemainingCounts) {
  const std::vector<ListCase> cases = {
      {7, 3, {{1, 2, 3}, {4, 5, 6}, {7}}, {4, 1, 0}},
      {6, 3, {{1, 2, 3}, {4, 5, 6}}, {3, 0}},  // no empty batch after an exact multiple
      {2, 300, {{1, 2}}, {0}},
      {0, 3, {}, {}},
      {1, 1, {{1}}, {0}},
  };
  for (const ListCase& c : cases) {
    std::vector<int> list(c.count);
    for (int i = 0; i < c.count; ++i) list[i] = i + 1;
    const auto batches = collect(list, c.batch_size);
    // Stops the test on a wrong count, since the loop below indexes the expected vectors by batch
    // number.
    ASSERT_EQ(batches.size(), c.entries.size()) << c.count << "/" << c.batch_size;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].entries, c.entries[i]);
      EXPECT_EQ(batches[i].remaining, c.remaining[i]);
    }
  }
}

TEST(ToBatches, SetsAreWalkedOnceInTheirOrder) {
  const std::unordered_set<std::string> set = {"a", "b", "c", "d", "e", "f", "g"};
  const auto batches = collect(set, 3);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].entries.size(), 3u);
  EXPECT_EQ(batches[1].entries.size(), 3u);
  EXPECT_EQ(batches[2].entries.size(), 1u);
  EXPECT_EQ(batches[0].remaining, 4);
  EXPECT_EQ(batches[1].remaining, 1);
  EXPECT_EQ(batches[2].remaining, 0);
  std::vector<std::string> all;
  for (const auto& b : batches) all.insert(all.end(), b.entries.begin(), b.entries.end());
  // The order of an unordered_set is unspecified, so the joined batches are compared with the
  // set's own walk, not with literals.
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), all);

  const std::set<int> ordered = {5, 1, 3};
  EXPECT_EQ(collect(ordered, 2), (std::vector<Batch<int>>{{1, {1, 3}}, {0, {5}}}));
  EXPECT_TRUE(collect(std::set<int>{}, 3).empty());
}

TEST(ToBatches, BadBatchSizeFailsAtTheFirstRequestOnly) {
  const std::vector<int> list = {1, 2};
  const std::vector<int> empty;
  for (std::int64_t size : {0, -1}) {
    // Stands outside EXPECT_THROW, so an error raised this early would fail the test.
    auto sequence = to_batches(list, size);  // no error yet
    EXPECT_THROW(
        {
          try {
            (void)sequence.begin();
          } catch (const ruvo::ValueError& e) {
            EXPECT_STREQ(e.what(), "to_batches: batch_size must be greater than 0.");
            // Rethrown so that EXPECT_THROW still sees the exception after its text was compared.
            throw;
          }
        },
        ruvo::ValueError);
    // An empty list fails too: the size is checked even when there is nothing to cut.
    EXPECT_THROW((void)to_batches(empty, size).begin(), ruvo::ValueError);
  }
}

TEST(ToBatches, BatchesOwnTheirEntriesAndAreMadeOnRequest) {
  std::vector<int> list = {1, 2, 3, 4};
  auto sequence = to_batches(list, 2);
  auto it = sequence.begin();
  Batch<int> first = *it;
  first.entries.push_back(99);
  EXPECT_EQ(list, (std::vector<int>{1, 2, 3, 4}));
  // The second batch is copied out only when reached.
  list[2] = 30;
  ++it;
  EXPECT_EQ(it->entries, (std::vector<int>{30, 4}));
  ++it;
  EXPECT_TRUE(it == sequence.end());
}

}  // namespace
}  // namespace ruvo::util
