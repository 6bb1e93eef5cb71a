#pragma once
// PathKeyedTable: an insertion-ordered table of values keyed by a path text
// that the value itself holds (the plot table's key is its prover's file
// name, a cache entry carries its own). The key is stored once, inside the
// value, and indexed by a view into it: a farm of 10^5 plots keeps two such
// tables, and a separate key (std::filesystem::path keeps each component
// apart) cost more than the value.
//
// KeyOf(value) must give a view that stays valid and unchanged while the
// value is in the table; values are never moved once inserted (list nodes).
// Not thread-safe: the owner guards it.

#include <cstddef>
#include <iterator>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ruvo::plotting {

template <class Value, class KeyOf>
class PathKeyedTable {
 public:
  using value_type = Value;
  using iterator = typename std::list<Value>::iterator;
  using const_iterator = typename std::list<Value>::const_iterator;

  PathKeyedTable() = default;
  PathKeyedTable(const PathKeyedTable&) = delete;
  PathKeyedTable& operator=(const PathKeyedTable&) = delete;

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  void clear() noexcept {
    index_.clear();
    entries_.clear();
  }

  iterator find(std::string_view key) {
    const auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : it->second;
  }
  const_iterator find(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? entries_.cend() : const_iterator(it->second);
  }
  bool contains(std::string_view key) const { return index_.contains(key); }

  // Puts the value under its own key: a present key keeps its place and
  // gets the new value, else the value goes to the end.
  void insert_or_assign(Value value) {
    const auto found = index_.find(KeyOf{}(value));
    if (found != index_.end()) {
      const iterator place = found->second;
      // The index's key views the old value: drop it before the value goes.
      index_.erase(found);
      *place = std::move(value);
      index_.emplace(KeyOf{}(*place), place);
      return;
    }
    entries_.push_back(std::move(value));
    const iterator last = std::prev(entries_.end());
    try {
      index_.emplace(KeyOf{}(*last), last);
    } catch (...) {
      entries_.pop_back();
      throw;
    }
  }

  // The number of values removed (0 or 1).
  std::size_t erase(std::string_view key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return 0;
    const iterator place = found->second;
    index_.erase(found);
    entries_.erase(place);
    return 1;
  }

 private:
  std::list<Value> entries_;
  std::unordered_map<std::string_view, iterator> index_;
};

}  // namespace ruvo::plotting
