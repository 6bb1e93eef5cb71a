#pragma once
// The ChaCha20 block function (RFC 8439, section 2.3) with a 64-bit block
// number: state word 12 holds its low half, word 13 its high half, words 14
// and 15 are zero. For block numbers below 2^32 this is RFC 8439 with a zero
// nonce. Pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvrxpos {

class ChaCha20 {
 public:
  explicit ChaCha20(const std::array<std::uint8_t, 32>& key);

  // Writes the 64-byte block `block` to out.
  void block(std::uint64_t block, std::uint8_t* out) const;

  // Writes `count` consecutive blocks starting at `first` (64 * count bytes).
  void blocks(std::uint64_t first, std::size_t count, std::uint8_t* out) const;

 private:
  std::array<std::uint32_t, 8> key_words_;
};

}  // namespace qvrxpos
