/*
 * Turns messages into SHA-256 digests, and builds HMAC and HKDF on the same primitives.
 * Single-message work goes through run_blocks and side-by-side work through run_lanes; each calls
 * through an atomic pointer that first holds a resolver and later the form it picked. The one-shot
 * functions pad in a stack buffer, while Sha256 keeps a chaining state, a byte count and an open
 * block between calls. HmacSha256 holds three such objects: two keyed prefixes that stay fixed,
 * and a running copy that reset() takes again from the inner one. HKDF chains HMAC rounds, and its
 * many-key form drives the lanes directly with saved key states.
 */
#include "crypto/sha256.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "crypto/sha256_blocks.hpp"

namespace crypto {

namespace detail {

namespace {

// `n` must lie in 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value. The callers here pass constants from 2 to 25.
inline std::uint32_t rotr(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

}  // namespace

// Folds whole blocks into `state` in place, so a long message may be split over several calls at
// block boundaries. With `blocks` 0 the state stays as it was.
void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    // Words are put together byte by byte, so neither the host's byte order nor the alignment of
    // `data` matters: bytes 61 62 63 80 give 0x61626380.
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t(data[4 * i]) << 24) | (std::uint32_t(data[4 * i + 1]) << 16) |
             (std::uint32_t(data[4 * i + 2]) << 8) | std::uint32_t(data[4 * i + 3]);
    }
    // Each later word depends on four earlier ones, so the order must be ascending: w[16] comes
    // from w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      std::uint32_t ch = (e & f) ^ (~e & g);
      std::uint32_t t1 = h + s1 + ch + SHA256_ROUND_CONSTANTS[i] + w[i];
      std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = s0 + maj;
      // The shift runs from h down to a so that each variable is read before it is overwritten; `e
      // = d + t1` has to come before `d = c`. t1 and t2 were both taken from the old values.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The working variables are added to the state the block began with, modulo 2^32, and the sum
    // is the chaining value for the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace detail

namespace {

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The block function starts as a resolver that picks the best form on its
// first call and puts it in its own place; a constant initialiser, so no
// static object of another file can see it unset.
void resolve_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept;
std::atomic<detail::Sha256Blocks> g_blocks{resolve_blocks};

// The first call also does its caller's work, through the chosen form. Several threads may get
// here at once; each makes its own choice and stores it, and none waits for another.
void resolve_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept {
  detail::Sha256Blocks chosen = detail::sha256_blocks_accelerated();
  if (chosen == nullptr) chosen = detail::sha256_blocks_portable;
  g_blocks.store(chosen, std::memory_order_relaxed);
  chosen(state, data, blocks);
}

inline void run_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept {
  g_blocks.load(std::memory_order_relaxed)(state, data, blocks);
}

// The many-message form, chosen the same way.
void resolve_lanes(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                   std::size_t blocks) noexcept;
std::atomic<detail::Sha256Lanes> g_lanes{resolve_lanes};

void resolve_lanes(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                   std::size_t blocks) noexcept {
  // The forms are tried in order of preference, and a null result means going on to the next. The
  // serial form at the end is an ordinary function, so `chosen` is not null afterwards.
  detail::Sha256Lanes chosen = detail::sha256_lanes_sha_extensions_avx512();
  if (chosen == nullptr) chosen = detail::sha256_lanes_sha_extensions();
  if (chosen == nullptr) chosen = detail::sha256_lanes_avx512();
  if (chosen == nullptr) chosen = detail::sha256_lanes_avx2();
  if (chosen == nullptr) chosen = detail::sha256_lanes_serial;
  // A form that a test has put in place meanwhile stays.
  detail::Sha256Lanes expected = resolve_lanes;
  g_lanes.compare_exchange_strong(expected, chosen, std::memory_order_relaxed);
  // The pointer is loaded again instead of calling `chosen`, so that a form put in place meanwhile
  // also handles this call.
  g_lanes.load(std::memory_order_relaxed)(states, data, lanes, blocks);
}

inline void run_lanes(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                      std::size_t blocks) noexcept {
  g_lanes.load(std::memory_order_relaxed)(states, data, lanes, blocks);
}

// Writes the most significant byte first: 256 becomes 00 00 00 00 00 00 01 00. The memcpy lets
// `out` have any alignment.
inline void store_be64(std::uint8_t* out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
}

inline void store_state(const std::uint32_t state[8], std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    std::uint32_t word = state[i];
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    std::memcpy(out + 4 * i, &word, sizeof word);
  }
}

}  // namespace

namespace detail {

// Each lane goes through run_blocks, so this fallback still gets the accelerated block function
// where there is one.
void sha256_lanes_serial(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                         std::size_t blocks) noexcept {
  for (std::size_t l = 0; l < lanes; ++l) run_blocks(states[l], data[l], blocks);
}

// Returns the form that was in place, so the caller can put it back. That may be resolve_lanes
// itself if no lanes call has come yet; putting it back makes the next call choose.
Sha256Lanes exchange_sha256_lanes(Sha256Lanes lanes) noexcept {
  return g_lanes.exchange(lanes, std::memory_order_relaxed);
}

}  // namespace detail

void sha256(const std::uint8_t* data, std::size_t size, std::uint8_t out[SHA256_DIGEST_BYTES]) noexcept {
  // The short messages of plotting and of tree hashes go through here: no
  // object, and a message that fits two padded blocks goes to the block
  // function in one call (each call loads and stores the state).
  std::uint32_t state[8];
  std::memcpy(state, kInitial, sizeof state);
  std::size_t full = 0;
  // The limit is 120: a message of 119 bytes plus 0x80 and the 8 length bytes fills exactly 128,
  // so anything shorter goes whole into `tail`. From 120 on, the full blocks are hashed straight
  // from `data` and at most 63 bytes remain.
  if (size >= 2 * 64 - 8) {
    full = size / 64;
    run_blocks(state, data, full);
  }
  std::uint8_t tail[128];
  const std::size_t rest = size - full * 64;
  // The guard keeps a null `data` with size 0 out of memcpy, which does not allow null even for
  // zero bytes.
  if (rest > 0) std::memcpy(tail, data + full * 64, rest);
  tail[rest] = 0x80;
  // The 9 bytes are 0x80 and the length: a rest of 55 makes 64 and fits one block, a rest of 56
  // makes 65 and needs two.
  const std::size_t tail_blocks = rest + 9 > 64 ? 2 : 1;
  std::memset(tail + rest + 1, 0, tail_blocks * 64 - 8 - (rest + 1));
  // The length counts the whole message in bits, including blocks already hashed above, not just
  // the rest: 3 bytes give 24.
  store_be64(tail + tail_blocks * 64 - 8, std::uint64_t(size) * 8);
  run_blocks(state, tail, tail_blocks);
  store_state(state, out);
}

Sha256Digest sha256_padded(const std::uint8_t* blocks, std::size_t count) noexcept {
  std::uint32_t state[8];
  std::memcpy(state, kInitial, sizeof state);
  run_blocks(state, blocks, count);
  Sha256Digest digest;
  store_state(state, digest.data());
  return digest;
}

namespace {

// The digests of `lanes` messages, each already padded to `blocks` whole
// blocks, hashed side by side: lane l's from data[l] to out + 32 l.
void digest_lanes(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes, std::size_t blocks,
                  std::uint8_t* out) noexcept {
  // `states` is scratch space of the caller: whatever it held is replaced here, and it is left
  // holding the digests as words.
  for (std::size_t l = 0; l < lanes; ++l) std::memcpy(states[l], kInitial, sizeof states[l]);
  run_lanes(states, data, lanes, blocks);
  for (std::size_t l = 0; l < lanes; ++l) store_state(states[l], out + l * 32);
}

}  // namespace

void sha256_many(const std::uint8_t* in, std::size_t count, std::uint8_t* out) noexcept {
  // Each message is one padded block: the 32 bytes, 0x80, zeros, and the
  // bit length 256.
  std::uint8_t blocks[SHA256_MANY_BATCH][SHA256_BLOCK_BYTES];
  // The padding is written once for all batches, since only the first 32 bytes of each block
  // change from message to message.
  for (auto& block : blocks) {
    std::memset(block + 32, 0, 32);
    block[32] = 0x80;
    store_be64(block + 56, 256);
  }
  const std::uint8_t* data[SHA256_MANY_BATCH];
  for (std::size_t l = 0; l < SHA256_MANY_BATCH; ++l) data[l] = blocks[l];
  std::uint32_t states[SHA256_MANY_BATCH][8];
  for (std::size_t done = 0; done < count;) {
    // The last batch may be short: a count of 40 runs as 16, 16 and 8 lanes.
    const std::size_t lanes = std::min(SHA256_MANY_BATCH, count - done);
    // A batch's inputs are all copied before any of its digests are written, and a batch writes
    // the same offsets it has read. This is what lets `out` be `in`.
    for (std::size_t l = 0; l < lanes; ++l) std::memcpy(blocks[l], in + (done + l) * 32, 32);
    digest_lanes(states, data, lanes, 1, out + done * 32);
    done += lanes;
  }
  secure_wipe(blocks, sizeof blocks);
  secure_wipe(states, sizeof states);
}

void sha256_padded_many(const std::uint8_t* in, std::size_t count, std::size_t blocks, std::uint8_t* out) noexcept {
  const std::uint8_t* data[SHA256_MANY_BATCH];
  std::uint32_t states[SHA256_MANY_BATCH][8];
  for (std::size_t done = 0; done < count;) {
    const std::size_t lanes = std::min(SHA256_MANY_BATCH, count - done);
    // The lanes read the caller's memory directly, without a copy. With two blocks per message,
    // message 3 starts at byte 384.
    for (std::size_t l = 0; l < lanes; ++l) data[l] = in + (done + l) * 64 * blocks;
    digest_lanes(states, data, lanes, blocks, out + done * 32);
    done += lanes;
  }
}

Sha256Digest sha256(const std::uint8_t* data, std::size_t size) noexcept {
  Sha256Digest digest;
  sha256(data, size, digest.data());
  return digest;
}

Sha256Digest sha256(ByteSpan data) noexcept { return sha256(data.data(), data.size()); }

// The parts are streamed through one object instead of being joined first, so where the boundaries
// fall does not affect the digest.
Sha256Digest sha256(std::initializer_list<ByteSpan> parts) noexcept {
  Sha256 hash;
  for (const ByteSpan& part : parts) hash.update(part);
  return hash.finish();
}

// --- Sha256

void Sha256::reset() noexcept {
  // buffer_ need not be cleared: a length_ of 0 says that none of its bytes belong to the message.
  std::memcpy(state_, kInitial, sizeof state_);
  length_ = 0;
}

Sha256& Sha256::update(const std::uint8_t* data, std::size_t size) noexcept {
  // An empty part may come with a null pointer, so it must leave before any memcpy.
  if (size == 0) return *this;
  // The fill of the open block is not stored but derived from length_, so it has to be read before
  // length_ grows.
  std::size_t open = std::size_t(length_ % SHA256_BLOCK_BYTES);
  length_ += size;
  if (open > 0) {
    const std::size_t take = std::min(SHA256_BLOCK_BYTES - open, size);
    std::memcpy(buffer_ + open, data, take);
    data += take;
    size -= take;
    // A block that is still open waits for more input. With 60 bytes open and 10 given, 4 complete
    // the block, it is hashed, and 6 go on to the steps below.
    if (open + take < SHA256_BLOCK_BYTES) return *this;
    run_blocks(state_, buffer_, 1);
  }
  const std::size_t full = size / SHA256_BLOCK_BYTES;
  if (full > 0) {
    run_blocks(state_, data, full);
    data += full * SHA256_BLOCK_BYTES;
    size -= full * SHA256_BLOCK_BYTES;
  }
  // The buffer holds nothing pending at this point, so the remainder, under 64 bytes, starts at
  // its head.
  if (size > 0) std::memcpy(buffer_, data, size);
  return *this;
}

void Sha256::finish(std::uint8_t out[SHA256_DIGEST_BYTES]) noexcept {
  std::size_t open = std::size_t(length_ % SHA256_BLOCK_BYTES);
  // update() hashes a block as soon as it is full, so at most 63 bytes are open and the 0x80 has
  // room.
  buffer_[open++] = 0x80;
  // After the 0x80 the length needs 8 bytes. A message with 55 open bytes leaves exactly 8; with
  // 56 the block is zero-filled and hashed, and the length goes into a further one.
  if (open > SHA256_BLOCK_BYTES - 8) {
    std::memset(buffer_ + open, 0, SHA256_BLOCK_BYTES - open);
    run_blocks(state_, buffer_, 1);
    open = 0;
  }
  std::memset(buffer_ + open, 0, SHA256_BLOCK_BYTES - 8 - open);
  store_be64(buffer_ + SHA256_BLOCK_BYTES - 8, length_ * 8);
  run_blocks(state_, buffer_, 1);
  store_state(state_, out);
}

Sha256Digest Sha256::finish() noexcept {
  Sha256Digest digest;
  finish(digest.data());
  return digest;
}

void Sha256::wipe() noexcept { secure_wipe(this, sizeof *this); }

// --- HMAC

HmacSha256::HmacSha256(ByteSpan key) noexcept {
  std::uint8_t block[SHA256_BLOCK_BYTES] = {};
  // A key of up to 64 bytes is used as it is, with zeros after it; one of 65 is replaced by its
  // 32-byte digest, again followed by zeros.
  if (key.size() > SHA256_BLOCK_BYTES) {
    sha256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  for (auto& b : block) b ^= 0x36;
  inner_.update(block, sizeof block);
  // Undoes the first mask and applies the second in one step, which leaves key xor 0x5c without a
  // second copy of the key.
  for (auto& b : block) b ^= 0x36 ^ 0x5c;
  outer_.update(block, sizeof block);
  secure_wipe(block, sizeof block);
  // The object is ready for its first message without a reset().
  message_ = inner_;
}

HmacSha256::~HmacSha256() {
  inner_.wipe();
  outer_.wipe();
  message_.wipe();
}

void HmacSha256::finish(std::uint8_t out[SHA256_DIGEST_BYTES]) noexcept {
  std::uint8_t inner_digest[SHA256_DIGEST_BYTES];
  message_.finish(inner_digest);
  // Works on a copy so that outer_ stays at the key prefix; inner_ is not touched either, so
  // reset() can start the next message without the key.
  Sha256 outer = outer_;
  outer.update(inner_digest, sizeof inner_digest);
  outer.finish(out);
  outer.wipe();
  secure_wipe(inner_digest, sizeof inner_digest);
}

Sha256Digest HmacSha256::finish() noexcept {
  Sha256Digest tag;
  finish(tag.data());
  return tag;
}

Sha256Digest hmac_sha256(ByteSpan key, ByteSpan message) noexcept {
  HmacSha256 mac(key);
  mac.update(message);
  return mac.finish();
}

// --- HKDF

Sha256Digest hkdf_sha256_extract(ByteSpan salt, ByteSpan ikm) noexcept { return hmac_sha256(salt, ikm); }

namespace {

void check_output_size(std::size_t size) {
  // The limit is 8160 bytes, because the round counter is a single byte that starts at 1.
  if (size > HKDF_SHA256_MAX_BYTES) {
    throw ruvo::ValueError("HKDF-SHA256 cannot give " + std::to_string(size) + " bytes; at most " +
                           std::to_string(HKDF_SHA256_MAX_BYTES));
  }
}

}  // namespace

void hkdf_sha256_expand(ByteSpan prk, ByteSpan info, std::span<std::uint8_t> out) {
  check_output_size(out.size());
  HmacSha256 mac(prk);
  std::uint8_t block[SHA256_DIGEST_BYTES];
  std::size_t done = 0;
  // T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    // The first round has no previous block, and `block` is still uninitialised then. Later rounds
    // must reset `mac`, which finish() has spent.
    if (counter > 1) {
      mac.reset();
      mac.update(block, sizeof block);
    }
    mac.update(info).update(&counter, 1).finish(block);
    // The last round may be cut short: 42 bytes of output take 32 and then 10. At the full 8160
    // the loop ends after round 255, before a wrapped counter could be used.
    const std::size_t take = std::min(sizeof block, out.size() - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
  }
  secure_wipe(block, sizeof block);
}

void hkdf_sha256(ByteSpan salt, ByteSpan ikm, ByteSpan info, std::span<std::uint8_t> out) {
  check_output_size(out.size());  // before there is a key to leave behind
  Sha256Digest prk = hkdf_sha256_extract(salt, ikm);
  hkdf_sha256_expand(prk, info, out);
  secure_wipe(prk.data(), prk.size());
}

// Works in batches of up to 16 keys. Extraction runs key by key; the two key-block states of each
// result and then the expand rounds run across the lanes.
void hkdf_sha256_many(ByteSpan salt, ByteSpan ikms, std::size_t count, ByteSpan info, std::span<std::uint8_t> outs) {
  // A count of 0 has to be dealt with before the divisions by `count` below.
  if (count == 0) {
    if (!ikms.empty() || !outs.empty()) throw ruvo::ValueError("HKDF-SHA256: input given for no keys");
    return;
  }
  if (ikms.size() % count != 0 || outs.size() % count != 0) {
    throw ruvo::ValueError("HKDF-SHA256: " + std::to_string(ikms.size()) + " bytes of keys and " +
                           std::to_string(outs.size()) + " bytes of output do not split into " +
                           std::to_string(count) + " equal parts");
  }
  const std::size_t ikm_size = ikms.size() / count;
  const std::size_t out_size = outs.size() / count;
  check_output_size(out_size);
  // The expand loop makes a round before it tests for the end, so an empty output must leave here.
  if (out_size == 0) return;
  constexpr std::size_t LANES = SHA256_MANY_BATCH;
  // The inner message of T(1) is info || 1 after the key block, that of
  // every later T(i) is T(i-1) || info || i, all of one length: its padding
  // is written once, and each round puts in only the digest and the counter.
  // The outer message is the inner digest after the key block, its padding
  // fixed as well.
  const std::size_t first_message = info.size() + 1;
  const std::size_t later_message = SHA256_DIGEST_BYTES + info.size() + 1;
  // Rounds the message plus 9 bytes of padding up to whole blocks: 55 bytes take one block, 56
  // take two.
  auto blocks_for = [](std::size_t message) { return (message + 9 + SHA256_BLOCK_BYTES - 1) / SHA256_BLOCK_BYTES; };
  auto pad = [](std::uint8_t* tail, std::size_t message, std::size_t blocks) {
    tail[message] = 0x80;
    std::memset(tail + message + 1, 0, blocks * SHA256_BLOCK_BYTES - 8 - (message + 1));
    // The key block already absorbed into the starting state counts towards the length: a 32-byte
    // outer message is recorded as (64 + 32) * 8 = 768 bits.
    store_be64(tail + blocks * SHA256_BLOCK_BYTES - 8, std::uint64_t(SHA256_BLOCK_BYTES + message) * 8);
  };
  // The stride is sized for the later, longer message, so the first one fits in the same place.
  const std::size_t inner_stride = blocks_for(later_message) * SHA256_BLOCK_BYTES;
  // All inner tails come first, then one outer block per lane. With 10 bytes of info the stride is
  // 64 and the buffer 16 * 128 = 2048 bytes.
  std::vector<std::uint8_t> buffer(LANES * (inner_stride + SHA256_BLOCK_BYTES));
  std::uint32_t inner[LANES][8], outer[LANES][8], states[LANES][8];
  const std::uint8_t* inner_data[LANES];
  const std::uint8_t* outer_data[LANES];
  auto inner_tail = [&](std::size_t l) { return buffer.data() + l * inner_stride; };
  auto outer_tail = [&](std::size_t l) { return buffer.data() + LANES * inner_stride + l * SHA256_BLOCK_BYTES; };
  for (std::size_t l = 0; l < LANES; ++l) {
    inner_data[l] = inner_tail(l);
    outer_data[l] = outer_tail(l);
  }
  // The salt is absorbed once; each key then costs a reset() and its own message.
  HmacSha256 extract(salt);
  for (std::size_t first = 0; first < count; first += LANES) {
    const std::size_t lanes = std::min(LANES, count - first);
    // Extract each key, then the key blocks of HMAC under each result (in
    // the outer tails, which are written afresh below).
    for (std::size_t l = 0; l < lanes; ++l) {
      extract.reset();
      extract.update(ikms.data() + (first + l) * ikm_size, ikm_size);
      std::uint8_t* block = outer_tail(l);
      // finish() fills only the first 32 bytes. The zeros behind them pad the extracted key to the
      // full block that HMAC masks.
      std::memset(block, 0, SHA256_BLOCK_BYTES);
      extract.finish(block);
      for (std::size_t k = 0; k < SHA256_BLOCK_BYTES; ++k) block[k] ^= 0x36;
      std::memcpy(inner[l], kInitial, sizeof inner[l]);
      std::memcpy(outer[l], kInitial, sizeof outer[l]);
    }
    run_lanes(inner, outer_data, lanes, 1);
    for (std::size_t l = 0; l < lanes; ++l) {
      std::uint8_t* block = outer_tail(l);
      // Has to wait until the inner run has read the blocks, because it turns them into the outer
      // key blocks in place.
      for (std::size_t k = 0; k < SHA256_BLOCK_BYTES; ++k) block[k] ^= 0x36 ^ 0x5c;
    }
    run_lanes(outer, outer_data, lanes, 1);
    for (std::size_t l = 0; l < lanes; ++l) {
      // Replaces what is left of the key block behind the digest's place. The first 32 bytes are
      // filled by each round before the block is hashed.
      pad(outer_tail(l), SHA256_DIGEST_BYTES, 1);
      std::uint8_t* tail = inner_tail(l);
      if (!info.empty()) std::memcpy(tail, info.data(), info.size());
      tail[info.size()] = 1;
      // Needed again for each batch, since the batch before may have left the tails in the longer
      // layout.
      pad(tail, first_message, blocks_for(first_message));
    }
    // T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty: the chains of the
    // keys side by side.
    std::size_t blocks = blocks_for(first_message);
    std::size_t done = 0;
    for (std::uint8_t counter = 1;; ++counter) {
      // Each round starts from copies, so `inner` and `outer` keep the key states for the rounds
      // that follow.
      for (std::size_t l = 0; l < lanes; ++l) std::memcpy(states[l], inner[l], sizeof states[l]);
      run_lanes(states, inner_data, lanes, blocks);
      for (std::size_t l = 0; l < lanes; ++l) {
        // The inner digest must be stored before the next line reloads the same state with the
        // outer key state.
        store_state(states[l], outer_tail(l));
        std::memcpy(states[l], outer[l], sizeof states[l]);
      }
      run_lanes(states, outer_data, lanes, 1);
      // T(i) goes to the output and to the head of the next inner message.
      const std::size_t take = std::min(SHA256_DIGEST_BYTES, out_size - done);
      for (std::size_t l = 0; l < lanes; ++l) {
        // The full 32 bytes are always stored in the tail, as the next round needs them all;
        // `take` shortens only the copy to the output.
        store_state(states[l], inner_tail(l));
        std::memcpy(outs.data() + (first + l) * out_size + done, inner_tail(l), take);
      }
      done += take;
      if (done == out_size) break;
      // The layout changes once. T(1) has just overwritten the head of the first message, so info
      // is written again behind it, and the padding moves along.
      if (counter == 1) {
        for (std::size_t l = 0; l < lanes; ++l) {
          std::uint8_t* tail = inner_tail(l);
          if (!info.empty()) std::memcpy(tail + SHA256_DIGEST_BYTES, info.data(), info.size());
          pad(tail, later_message, blocks_for(later_message));
        }
        blocks = blocks_for(later_message);
      }
      // The counter byte sits between info and the padding, so setting it leaves the rest intact.
      // It cannot wrap: the size check means that round 255 has already left the loop.
      for (std::size_t l = 0; l < lanes; ++l) inner_tail(l)[SHA256_DIGEST_BYTES + info.size()] = counter + 1;
    }
  }
  // Every batch reuses the same areas, so one wipe of their full size after the last batch covers
  // them all.
  secure_wipe(buffer.data(), buffer.size());
  secure_wipe(inner, sizeof inner);
  secure_wipe(outer, sizeof outer);
  secure_wipe(states, sizeof states);
}

void secure_wipe(void* data, std::size_t size) noexcept {
  // With size 0 nothing is touched, so `data` may be null then, as for an empty vector.
  if (size == 0) return;
  std::memset(data, 0, size);
  // The memory is "used" afterwards as far as the optimiser knows, so the
  // stores above are not dropped as dead.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace crypto
