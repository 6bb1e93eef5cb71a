#pragma once
// Cutting a collection into consecutive batches of at most `batch_size`
// elements, each tagged with the number of elements that come after it (0 for
// the last batch). The plot refresh walks its sorted plot paths this way and
// the plot-list sync splits its long lists into messages.
//
//   for (const Batch<Path>& batch : to_batches(paths, 300)) ...
//
// The sequence is lazy: the call checks nothing; the first request (begin())
// checks the batch size (ruvo::ValueError "to_batches: batch_size must be
// greater than 0." for 0 or less, even for an empty collection) and takes the
// collection's size once. Each batch is copied out only when it is reached.
// The sequence refers to the caller's collection, which must outlive the
// iteration and stay unchanged while batches are taken.
//
// Two kinds of collection are supported, checked when the call compiles:
// - a list: a random-access sized range (std::vector, std::deque, a span);
//   batches are its slices in order;
// - a set: a sized range with key_type (std::set, std::unordered_set, ...),
//   walked once in its own iteration order.
// Every batch owns its entries. Not thread-safe; values may move between
// threads.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error_kinds.hpp"

namespace ruvo::util {

template <class T>
struct Batch {
  std::int64_t remaining = 0;  // elements of the collection after this batch
  std::vector<T> entries;      // this batch's elements, in delivery order

  friend bool operator==(const Batch&, const Batch&) = default;
};

template <class C>
concept BatchableList = std::ranges::random_access_range<const C> && std::ranges::sized_range<const C>;

template <class C>
concept BatchableSet = !BatchableList<C> && std::ranges::forward_range<const C> &&
                       std::ranges::sized_range<const C> && requires { typename C::key_type; };

template <class C>
  requires BatchableList<C> || BatchableSet<C>
class BatchSequence {
 public:
  using value_type = std::remove_cvref_t<std::ranges::range_value_t<const C>>;
  using batch_type = Batch<value_type>;

  BatchSequence(const C& to_split, std::int64_t batch_size) : to_split_(&to_split), batch_size_(batch_size) {}

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = batch_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const batch_type*;
    using reference = const batch_type&;

    iterator() = default;

    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    // Only comparison with the end is meaningful.
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.current_.has_value() == b.current_.has_value();
    }

   private:
    friend class BatchSequence;
    using source_iterator = std::ranges::iterator_t<const C>;

    iterator(const C& to_split, std::int64_t batch_size)
        : to_split_(&to_split),
          batch_size_(static_cast<std::size_t>(batch_size)),
          total_(std::ranges::size(to_split)),
          next_(std::ranges::begin(to_split)) {
      advance();
    }

    void advance() {
      current_.reset();
      if (done_ >= total_) return;
      batch_type batch;
      const std::size_t want = batch_size_ < total_ - done_ ? batch_size_ : total_ - done_;
      batch.entries.reserve(want);
      for (std::size_t i = 0; i < want; ++i, ++next_) batch.entries.push_back(*next_);
      done_ += want;
      batch.remaining = static_cast<std::int64_t>(total_ - done_);
      current_ = std::move(batch);
    }

    const C* to_split_ = nullptr;
    std::size_t batch_size_ = 0;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    source_iterator next_{};
    std::optional<batch_type> current_;
  };

  // The first request: checks the batch size, then cuts the first batch.
  iterator begin() const {
    if (batch_size_ <= 0) throw ruvo::ValueError("to_batches: batch_size must be greater than 0.");
    return iterator(*to_split_, batch_size_);
  }
  iterator end() const { return iterator(); }

 private:
  const C* to_split_;
  std::int64_t batch_size_;
};

template <class C>
  requires BatchableList<C> || BatchableSet<C>
BatchSequence<C> to_batches(const C& to_split, std::int64_t batch_size) {
  return BatchSequence<C>(to_split, batch_size);
}

}  // namespace ruvo::util
