/*
 * Checks that OrderedMap keeps insertion order while its list of entries and its hash index change
 * together. keys reads the order by iterating, and lookups by key show that the index still points
 * at the right entries after updates, erases, copies and moves.
 */
#include "ruvo/util/ordered_map.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

std::vector<std::string> keys(const OrderedMap<std::string, int>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(OrderedMap, KeepsInsertionOrderThroughUpdatesAndErases) {
  OrderedMap<std::string, int> m{{"c", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c", "a", "b"}));
  m.insert_or_assign("a", 20);
  // operator[] appends "d" with the value 0, and the assignment then makes it 4.
  m["d"] = 4;
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(m.at("a"), 20);
  EXPECT_EQ(m.erase("c"), 1u);
  EXPECT_EQ(m.erase("c"), 0u);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_FALSE(m.try_emplace("a", 99).second);
  EXPECT_EQ(m.at("a"), 20);
  EXPECT_THROW(m.at("zz"), ruvo::KeyError);
  EXPECT_EQ(m.pop("b"), 3);
  EXPECT_FALSE(m.pop("b").has_value());
}

TEST(OrderedMap, ServesAsAnLruCache) {
  OrderedMap<std::string, int> m{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_TRUE(m.move_to_end("a"));
  EXPECT_FALSE(m.move_to_end("zz"));
  // Moving "a" to the end left b, c, a, so "b" is now the oldest.
  EXPECT_EQ(m.pop_front().first, "b");
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(m.contains("a") && !m.contains("b"));
}

TEST(OrderedMap, CopiesAreIndependentAndEqualByOrder) {
  OrderedMap<std::string, int> a{{"x", 1}, {"y", 2}};
  OrderedMap<std::string, int> b = a;
  // The index stores list iterators; had they been copied as they are, this write would land in a.
  b["x"] = 5;
  EXPECT_EQ(a.at("x"), 1) << "a copy has its own index";
  b = a;
  EXPECT_EQ(a, b);
  OrderedMap<std::string, int> reversed{{"y", 2}, {"x", 1}};
  EXPECT_FALSE(a == reversed);
  OrderedMap<std::string, int> moved = std::move(b);
  EXPECT_EQ(moved.find("y")->second, 2);
  // Uses the moved index and the moved list together: the iterator found must belong to the list
  // it is erased from.
  moved.erase(moved.find("x"));
  EXPECT_EQ(keys(moved), (std::vector<std::string>{"y"}));
}

}  // namespace
}  // namespace ruvo::util
