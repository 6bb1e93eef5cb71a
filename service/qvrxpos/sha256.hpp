#pragma once
// SHA-256 (FIPS 180-4) tuned for the many short messages of plotting and
// verification. Uses the CPU's SHA extensions when present, else portable code.
// Pure function; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvrxpos {

using Digest = std::array<std::uint8_t, 32>;

void sha256(const std::uint8_t* data, std::size_t size, std::uint8_t out[32]);

inline Digest sha256(const std::uint8_t* data, std::size_t size) {
  Digest digest;
  sha256(data, size, digest.data());
  return digest;
}

}  // namespace qvrxpos
