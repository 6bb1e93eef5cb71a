#pragma once
// The SHA-256 block functions behind sha256.hpp, apart so that tests can hold
// the accelerated one against the portable one.

#include <cstddef>
#include <cstdint>

namespace crypto::detail {

// The round constants K of FIPS 180-4 (aligned for 16-byte loads).
alignas(16) inline constexpr std::uint32_t SHA256_ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};


// Runs `blocks` 64-byte blocks at `data` through the compression function,
// updating `state` (the eight working words in host order).
using Sha256Blocks = void (*)(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept;

void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept;

// The form that uses the processor's SHA extensions, or null where CPUID does
// not report them (or the build has none for this processor family).
Sha256Blocks sha256_blocks_accelerated() noexcept;

// Runs `lanes` independent messages of `blocks` blocks each through the
// compression function: message l at data[l], its state at states[l]. The
// many-message forms behind sha256_many and hkdf_sha256_many.
using Sha256Lanes = void (*)(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                             std::size_t blocks) noexcept;

// One message after another through the one-message block function in use.
void sha256_lanes_serial(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                         std::size_t blocks) noexcept;

// The rounds of several messages interleaved on the SHA extensions (each
// message's rounds are a chain that waits on itself; the processor runs the
// chains side by side), or null without them.
Sha256Lanes sha256_lanes_sha_extensions() noexcept;

// Eight messages at a time in the 32-bit lanes of AVX2 registers, or null
// where the processor or the system does not offer AVX2.
Sha256Lanes sha256_lanes_avx2() noexcept;

// Sixteen messages at a time in AVX-512 registers, or null without AVX-512F
// (or its register state saved by the system).
Sha256Lanes sha256_lanes_avx512() noexcept;

// AVX-512 for groups of eight messages and more, the SHA extensions for the
// rest (where both are present, else null): on the SHA extensions a message
// costs about the same however many run together, sixteen AVX-512 lanes
// cost about three such messages.
Sha256Lanes sha256_lanes_sha_extensions_avx512() noexcept;

// The many-message form in use (the best of those above, chosen at the
// first call); tests put another in its place and back.
Sha256Lanes exchange_sha256_lanes(Sha256Lanes lanes) noexcept;

}  // namespace crypto::detail
