#pragma once
// Big-endian bit strings: bit 0 is the most significant bit of the first byte
// (or word). Small value types and free functions; no shared state.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvrxpos {

inline std::uint64_t low_mask(int bits) {
  return bits >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bits) - 1;
}

// Number of bits needed to write every value below `count` (at least 1).
inline int bit_width_for(std::uint64_t count) {
  int width = 1;
  while (width < 64 && (std::uint64_t(1) << width) < count) ++width;
  return width;
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Reads n (0..64) bits at bit offset `bit` of a byte buffer. The buffer must
// have 8 readable bytes past the last byte that holds a wanted bit.
inline std::uint64_t read_bits(const std::uint8_t* data, std::uint64_t bit, int n) {
  if (n == 0) return 0;
  const std::uint8_t* p = data + (bit >> 3);
  const int shift = int(bit & 7);
  std::uint64_t v = load_be64(p) << shift;
  if (shift + n > 64) v |= std::uint64_t(p[8]) >> (8 - shift);
  return v >> (64 - n);
}

// ORs the n low bits of v into a zero-initialised byte buffer at bit offset
// `bit`. The buffer must have 8 writable bytes past the last touched byte.
inline void or_bits(std::uint8_t* data, std::uint64_t bit, std::uint64_t v, int n) {
  if (n == 0) return;
  v &= low_mask(n);
  std::uint8_t* p = data + (bit >> 3);
  const int shift = int(bit & 7);
  const int end = shift + n;
  if (end <= 64) {
    store_be64(p, load_be64(p) | (v << (64 - end)));
  } else {
    store_be64(p, load_be64(p) | (v >> (end - 64)));
    p[8] |= std::uint8_t(v << (72 - end));
  }
}

// Bit fields one after another into 64-bit words, bit 0 = MSB, each word
// handed to out(word) as it fills. Kept in registers: a bit string in
// memory that is read back in parts just after its writes makes each read
// wait.
template <typename Out>
class WordSink {
 public:
  explicit WordSink(Out out) : out_(out) {}

  // The n (1..64) low bits of v, which has no bits above them.
  void put(std::uint64_t v, int n) {
    if (n < free_) {
      current_ |= v << (free_ - n);
      free_ -= n;
      return;
    }
    const int spill = n - free_;
    out_(current_ | (v >> spill));
    current_ = (v << 1) << (63 - spill);  // v << (64 - spill), 0 for no spill
    free_ = 64 - spill;
  }
  // The first n bits of a left-aligned word string.
  void put_words(const std::uint64_t* src, int n) {
    for (; n >= 64; n -= 64) put(*src++, 64);
    if (n > 0) put(*src >> (64 - n), n);
  }
  // Hands on the last, partial word (if any bits are in it).
  void finish() {
    if (free_ < 64) out_(current_);
  }

 private:
  Out out_;
  std::uint64_t current_ = 0;
  int free_ = 64;
};

// A bit string of up to 64 * Words bits held in words, bit 0 = MSB of w[0].
template <int Words>
struct BitString {
  std::uint64_t w[Words] = {};
  int size = 0;

  void append(std::uint64_t v, int n) {
    if (n == 0) return;
    v &= low_mask(n);
    const int index = size >> 6;
    const int free = 64 - (size & 63);
    if (n <= free) {
      w[index] |= v << (free - n);
    } else {
      w[index] |= v >> (n - free);
      w[index + 1] |= v << (64 - (n - free));
    }
    size += n;
  }

  // Appends the first n bits of a left-aligned word string.
  void append_words(const std::uint64_t* src, int n) {
    int i = 0;
    for (; n >= 64; n -= 64) append(src[i++], 64);
    if (n > 0) append(src[i] >> (64 - n), n);
  }

  std::uint64_t get(int offset, int n) const {
    if (n == 0) return 0;
    const int index = offset >> 6;
    const int shift = offset & 63;
    std::uint64_t v = w[index] << shift;
    if (shift + n > 64) v |= w[index + 1] >> (64 - shift);
    return v >> (64 - n);
  }

  // Writes the string as ceil(size / 8) big-endian bytes; returns that count.
  std::size_t to_bytes(std::uint8_t* out) const {
    const std::size_t bytes = (std::size_t(size) + 7) / 8;
    for (std::size_t i = 0; i < bytes; ++i) out[i] = std::uint8_t(w[i / 8] >> (56 - 8 * (i % 8)));
    return bytes;
  }
};

}  // namespace qvrxpos
