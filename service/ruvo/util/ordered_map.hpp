#pragma once
// OrderedMap: a hash map that keeps its entries in insertion order, for the
// places where the order is observable (the plot table, caches, sections of
// the configuration). Replacing the value of a present key keeps its place;
// erasing keeps the order of the rest; move_to_end and pop_front serve
// least-recently-used caches. Lookups, inserts and erases are O(1) on average.
//
// Iterators stay valid until their own entry is erased (entries live in a
// list). Not thread-safe: guard a shared map yourself.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/error_kinds.hpp"

namespace ruvo::util {

template <class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class OrderedMap {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<const Key, Value>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;
  using size_type = std::size_t;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (const auto& entry : init) insert_or_assign(entry.first, entry.second);
  }
  OrderedMap(const OrderedMap& other) { copy_from(other); }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      clear();
      copy_from(other);
    }
    return *this;
  }
  // Moving keeps the iterators of the index valid (list nodes move with it).
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }

  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept {
    index_.clear();
    entries_.clear();
  }

  iterator find(const Key& key) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : it->second;
  }
  const_iterator find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.cend() : const_iterator(it->second);
  }
  bool contains(const Key& key) const { return index_.find(key) != index_.end(); }
  size_type count(const Key& key) const { return contains(key) ? 1 : 0; }

  // ruvo::KeyError when absent.
  Value& at(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw ruvo::KeyError("key not found");
    return it->second->second;
  }
  const Value& at(const Key& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw ruvo::KeyError("key not found");
    return it->second->second;
  }
  // Inserts a default value at the end when absent.
  Value& operator[](const Key& key) { return try_emplace(key).first->second; }

  // Inserts at the end when absent; a present entry is left unchanged.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    auto it = index_.find(key);
    if (it != index_.end()) return {it->second, false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    auto last = std::prev(entries_.end());
    try {
      index_.emplace(last->first, last);
    } catch (...) {
      entries_.pop_back();
      throw;
    }
    return {last, true};
  }
  std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }

  // A present key keeps its place and gets the new value; else appended.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const Key& key, V&& value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::forward<V>(value);
      return {it->second, false};
    }
    return try_emplace(key, std::forward<V>(value));
  }

  // Returns the number of entries removed (0 or 1).
  size_type erase(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    entries_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) {
    index_.erase(pos->first);
    return entries_.erase(pos);
  }

  // The value under `key` taken out of the map, or nothing.
  std::optional<Value> pop(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<Value> out(std::move(it->second->second));
    entries_.erase(it->second);
    index_.erase(it);
    return out;
  }

  // Moves a present entry to the end (most recently used); false when absent.
  bool move_to_end(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.splice(entries_.end(), entries_, it->second);
    return true;
  }

  // Removes and returns the oldest entry; ruvo::KeyError when empty.
  value_type pop_front() {
    if (entries_.empty()) throw ruvo::KeyError("pop from an empty map");
    value_type out = std::move(entries_.front());
    index_.erase(entries_.front().first);
    entries_.pop_front();
    return out;
  }

  // Equal when the same keys map to equal values in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  void copy_from(const OrderedMap& other) {
    for (const auto& entry : other.entries_) try_emplace(entry.first, entry.second);
  }

  std::list<value_type> entries_;
  std::unordered_map<Key, iterator, Hash, KeyEqual> index_;
};

}  // namespace ruvo::util
