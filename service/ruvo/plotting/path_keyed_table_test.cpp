#include "ruvo/plotting/path_keyed_table.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ruvo::plotting {
namespace {

// Values hold their key, as plot table entries and cache items do; the
// key's text lives on the heap only when it is long.
struct Item {
  std::string path;
  int value = 0;
};
struct PathOf {
  std::string_view operator()(const Item& item) const noexcept { return item.path; }
};
using Table = PathKeyedTable<Item, PathOf>;

std::vector<std::string> order(const Table& table) {
  std::vector<std::string> out;
  for (const Item& item : table) out.push_back(item.path + "=" + std::to_string(item.value));
  return out;
}

TEST(PathKeyedTable, ReplacingKeepsThePlaceAndTheIndexFollowsTheNewValue) {
  const std::string long_path = "/plots/quorvex-" + std::string(64, 'a') + ".planet";
  for (const std::string& first : {std::string("/a"), long_path}) {
    SCOPED_TRACE(first);
    Table table;
    table.insert_or_assign(Item{first, 1});
    table.insert_or_assign(Item{"/b", 2});
    table.insert_or_assign(Item{first, 3});  // the old value and its key text are gone
    EXPECT_EQ(order(table), (std::vector<std::string>{first + "=3", "/b=2"}));
    ASSERT_NE(table.find(first), table.end());
    EXPECT_EQ(table.find(first)->value, 3);
    EXPECT_TRUE(table.contains("/b"));
    EXPECT_EQ(table.erase(first), 1u);
    EXPECT_EQ(table.erase(first), 0u);
    EXPECT_EQ(table.find(first), table.end());
    EXPECT_EQ(order(table), (std::vector<std::string>{"/b=2"}));
    table.insert_or_assign(Item{first, 4});  // back, at the end
    EXPECT_EQ(order(table), (std::vector<std::string>{"/b=2", first + "=4"}));
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.contains("/b"));
  }
}

}  // namespace
}  // namespace ruvo::plotting
