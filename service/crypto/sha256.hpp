#pragma once
// SHA-256 (FIPS 180-4), HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869):
// the one SHA-256 of the service. The block function uses the processor's SHA
// extensions where CPUID reports them (chosen once, at the first call) and
// portable code elsewhere; both give the same digests. The many-message
// forms (sha256_many, hkdf_sha256_many) run several independent messages at
// once, on AVX-512, the SHA extensions or AVX2 as CPUID reports them, one
// message after another without them.
//
// Everything here is plain computation: no allocation (but for the working
// buffer of hkdf_sha256_many) and no failure, except that an HKDF output
// longer than 255 * 32 bytes, or keys and outputs that do not split evenly,
// are refused. Free functions
// are safe from any thread; an object is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace crypto {

inline constexpr std::size_t SHA256_DIGEST_BYTES = 32;
inline constexpr std::size_t SHA256_BLOCK_BYTES = 64;
inline constexpr std::size_t HKDF_SHA256_MAX_BYTES = 255 * SHA256_DIGEST_BYTES;

using Sha256Digest = std::array<std::uint8_t, SHA256_DIGEST_BYTES>;
using ByteSpan = std::span<const std::uint8_t>;

// One-shot SHA-256. `data` may be null when `size` is 0.
void sha256(const std::uint8_t* data, std::size_t size, std::uint8_t out[SHA256_DIGEST_BYTES]) noexcept;
Sha256Digest sha256(const std::uint8_t* data, std::size_t size) noexcept;
Sha256Digest sha256(ByteSpan data) noexcept;
// SHA-256 of the concatenation of the parts.
Sha256Digest sha256(std::initializer_list<ByteSpan> parts) noexcept;

// SHA-256 of a message that the caller has already padded (FIPS 180-4
// 5.1.1: 0x80, zeros, the bit length in 8 big-endian bytes) to `count` whole
// blocks at `blocks`. For loops that hash many short messages of one shape
// and keep the padding in place between them.
Sha256Digest sha256_padded(const std::uint8_t* blocks, std::size_t count) noexcept;

// SHA-256 of each of `count` messages of 32 bytes: message i at in + 32 i,
// its digest to out + 32 i (out may be in itself). The messages are hashed
// several at a time: about twice as fast as one by one where AVX-512 is.
inline constexpr std::size_t SHA256_MANY_BATCH = 16;
void sha256_many(const std::uint8_t* in, std::size_t count, std::uint8_t* out) noexcept;

// SHA-256 of each of `count` messages that the caller has already padded to
// `blocks` whole blocks (as for sha256_padded): message i at
// in + 64 * blocks * i, its digest to out + 32 i. Hashed several at a time
// like sha256_many; for loops that hash many short messages of one shape.
void sha256_padded_many(const std::uint8_t* in, std::size_t count, std::size_t blocks, std::uint8_t* out) noexcept;

// Incremental SHA-256: update() any number of times, then finish() once;
// reset() starts a new message. A plain value of 112 bytes: a copy carries on
// from the same prefix, so a common prefix is hashed once and forked.
// It keeps up to one block of the input in its buffer: wipe() one that
// hashed a secret before dropping it.
class Sha256 {
 public:
  Sha256() noexcept { reset(); }

  Sha256& update(const std::uint8_t* data, std::size_t size) noexcept;
  Sha256& update(ByteSpan data) noexcept { return update(data.data(), data.size()); }

  // The digest of everything given since the last reset. Leaves the object
  // spent: only reset() or wipe() may follow.
  void finish(std::uint8_t out[SHA256_DIGEST_BYTES]) noexcept;
  Sha256Digest finish() noexcept;

  // Bytes given since the last reset.
  std::uint64_t size() const noexcept { return length_; }

  void reset() noexcept;
  // Overwrites state and buffer (then reset() before further use).
  void wipe() noexcept;

 private:
  std::uint32_t state_[8];
  std::uint64_t length_;
  std::uint8_t buffer_[SHA256_BLOCK_BYTES];  // the open block: length_ % 64 bytes
};

// HMAC-SHA256 under one key. The key's inner and outer states are computed
// once, so each further message (reset(), update(), finish()) costs only its
// own blocks plus one. Holds key material: the destructor wipes it.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteSpan key) noexcept;
  HmacSha256(const HmacSha256&) noexcept = default;
  HmacSha256& operator=(const HmacSha256&) noexcept = default;
  ~HmacSha256();

  HmacSha256& update(const std::uint8_t* data, std::size_t size) noexcept {
    message_.update(data, size);
    return *this;
  }
  HmacSha256& update(ByteSpan data) noexcept { return update(data.data(), data.size()); }

  // The tag of the message given since construction or the last reset();
  // reset() must follow before the next message.
  void finish(std::uint8_t out[SHA256_DIGEST_BYTES]) noexcept;
  Sha256Digest finish() noexcept;

  // Starts a new message under the same key.
  void reset() noexcept { message_ = inner_; }

 private:
  Sha256 inner_;    // after the key xor ipad block
  Sha256 outer_;    // after the key xor opad block
  Sha256 message_;  // inner_ with the message so far
};

Sha256Digest hmac_sha256(ByteSpan key, ByteSpan message) noexcept;

// HKDF-Extract: the pseudorandom key of `ikm` under `salt` (an empty salt
// acts as 32 zero bytes).
Sha256Digest hkdf_sha256_extract(ByteSpan salt, ByteSpan ikm) noexcept;

// HKDF-Expand of the pseudorandom key `prk` with `info` into all of `out`;
// ruvo::ValueError when `out` is longer than HKDF_SHA256_MAX_BYTES.
void hkdf_sha256_expand(ByteSpan prk, ByteSpan info, std::span<std::uint8_t> out);

// HKDF-Expand(HKDF-Extract(salt, ikm), info) into all of `out`; the
// intermediate key is wiped.
void hkdf_sha256(ByteSpan salt, ByteSpan ikm, ByteSpan info, std::span<std::uint8_t> out);

// hkdf_sha256 of `count` input keys of one length under one salt and info,
// several at a time: key i is the i-th of the count equal parts of `ikms`,
// its output the i-th of the equal parts of `outs`. ruvo::ValueError when
// either does not split into count parts or a part of `outs` is longer than
// HKDF_SHA256_MAX_BYTES. The intermediate keys are wiped.
void hkdf_sha256_many(ByteSpan salt, ByteSpan ikms, std::size_t count, ByteSpan info, std::span<std::uint8_t> outs);

// Overwrites memory that held secrets, in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size) noexcept;

}  // namespace crypto
