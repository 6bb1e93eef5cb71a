#pragma once
// A tree-hash slot of a node: empty until a hash is stored, then that hash for
// good. Safe from any thread: the first store wins and is published with
// release/acquire; a reader that comes while it is being written sees none
// and computes the same hash itself.

#include <atomic>
#include <cstdint>

#include "crypto/sha256.hpp"

namespace vedi_di {

class OnceHash {
 public:
  const crypto::Sha256Digest* get() const noexcept {
    return state_.load(std::memory_order_acquire) == READY ? &hash_ : nullptr;
  }
  // Keeps `hash` unless a hash is kept (or being kept) already.
  void store(const crypto::Sha256Digest& hash) const noexcept {
    std::uint8_t expected = EMPTY;
    if (state_.compare_exchange_strong(expected, WRITING, std::memory_order_acquire, std::memory_order_relaxed)) {
      hash_ = hash;
      state_.store(READY, std::memory_order_release);
    }
  }

 private:
  enum : std::uint8_t { EMPTY, WRITING, READY };
  mutable std::atomic<std::uint8_t> state_{EMPTY};
  mutable crypto::Sha256Digest hash_{};
};

}  // namespace vedi_di
