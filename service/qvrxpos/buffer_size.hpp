#pragma once
// Internal to the plotter: sizing of reused buffers.

#include <cstddef>
#include <vector>

namespace qvrxpos {

// Makes v hold n elements, its capacity grown to exactly n where it must
// grow: grown by resize alone it may double, past what the memory budget
// allows. What v held is not kept: for buffers filled afresh.
template <typename T>
void resize_for_refill(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) {
    v.clear();
    v.reserve(n);
  }
  v.resize(n);
}

}  // namespace qvrxpos
