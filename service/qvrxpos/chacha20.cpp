/*
 * Turns a 32-byte key and a block number into 64 bytes of keystream. The constructor unpacks the
 * key once, and each block starts from a fresh state built from those words, so blocks can be made
 * in any order.
 */
#include "qvrxpos/chacha20.hpp"

#include <cstring>

namespace qvrxpos {
namespace {

// n must lie in 1 to 31, since a shift by 32 is undefined.
inline std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// Assembled byte by byte, so the result does not depend on the machine's byte order.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

}  // namespace

ChaCha20::ChaCha20(const std::array<std::uint8_t, 32>& key) {
  for (int i = 0; i < 8; ++i) key_words_[i] = load_le32(key.data() + 4 * i);
}

void ChaCha20::block(std::uint64_t n, std::uint8_t* out) const {
  std::uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) input[4 + i] = key_words_[i];
  input[12] = std::uint32_t(n);
  input[13] = std::uint32_t(n >> 32);
  input[14] = 0;
  input[15] = 0;
  std::uint32_t x[16];
  std::memcpy(x, input, sizeof x);
  for (int round = 0; round < 10; ++round) {
    // Four column quarters, then four diagonal ones; ten passes make the 20 rounds.
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // Without adding the input back, the rounds could be run backwards from the output.
  for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i] + input[i]);
}

void ChaCha20::blocks(std::uint64_t first, std::size_t count, std::uint8_t* out) const {
  for (std::size_t i = 0; i < count; ++i) block(first + i, out + 64 * i);
}

}  // namespace qvrxpos
