/*
 * Runs the SHA-256 compression function with x86 vector instructions: up to three messages
 * interleaved on the SHA extensions, eight in AVX2 lanes or sixteen in AVX-512 lanes. The
 * functions at the end ask the processor, and for the AVX forms also the system, what may be used,
 * and return a function pointer or null; the code behind a pointer may run only after that check.
 * A lanes function cuts its messages into groups, and a group function loads the states into
 * registers, runs the blocks and stores the states back in host order. Nothing is kept between
 * calls except in the caller's states.
 */
#include "crypto/sha256_blocks.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace crypto::detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// S messages at once (one is the one-message form), their rounds issued side
// by side: one message's rounds wait for each other, S of them keep the SHA
// unit busier. The instructions want the words as ABEF and CDGH. Unrolled
// in full: as a loop it takes a third longer.
template <int S>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void sha_extensions_group(
    std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t blocks) noexcept {
  // Reverses the bytes inside each 32-bit word, as message words are big-endian: the bytes 61 62
  // 63 80 become the word 0x61626380.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i state0[S], state1[S];
#pragma GCC unroll 4
  for (int s = 0; s < S; ++s) {
    // The words a to h sit in memory in order. The two shuffles and the merges below regroup them,
    // highest word first, as a b e f in state0 and c d g h in state1, the operands that the round
    // instruction takes.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&states[s][0]));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&states[s][4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    high = _mm_shuffle_epi32(high, 0x1B);
    state0[s] = _mm_alignr_epi8(tmp, high, 8);
    state1[s] = _mm_blend_epi16(high, tmp, 0xF0);
  }
  for (std::size_t block = 0; block < blocks; ++block) {
    __m128i abef[S], cdgh[S], w[S][4];
#pragma GCC unroll 4
    // The state before the block is kept, since it is added to the result of the 64 rounds.
    for (int s = 0; s < S; ++s) {
      abef[s] = state0[s];
      cdgh[s] = state1[s];
    }
#pragma GCC unroll 16
    // Each pass does four rounds, 16 passes make 64. The aligned load of the constants relies on
    // the table's 16-byte alignment and on the step of four words.
    for (int i = 0; i < 16; ++i) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&SHA256_ROUND_CONSTANTS[4 * i]));
#pragma GCC unroll 4
      for (int s = 0; s < S; ++s) {
        // w[s] is a ring of the last four vectors, sixteen schedule words. From pass 4 on, the
        // slot to be written still holds the oldest vector, which is read first.
        __m128i& cur = w[s][i & 3];
        if (i < 4) {
          cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[s] + 64 * block + 16 * i)),
                                 byte_swap);
        } else {
          // Four new schedule words W[t] to W[t+3]. The first instruction gives W[t-16] plus the
          // small sigma of W[t-15], the shifted pair supplies W[t-7], and the last adds the sigma
          // of W[t-2], including the words that depend on new ones. In pass 4, t is 16 and the
          // middle term is W[9] to W[12].
          __m128i x = _mm_sha256msg1_epu32(w[s][i & 3], w[s][(i + 1) & 3]);
          x = _mm_add_epi32(x, _mm_alignr_epi8(w[s][(i + 3) & 3], w[s][(i + 2) & 3], 4));
          cur = _mm_sha256msg2_epu32(x, w[s][(i + 3) & 3]);
        }
        __m128i msg = _mm_add_epi32(cur, k);
        // Two rounds use the lower two words of msg and return the new a b e f; the old a b e f is
        // then the new c d g h. So the roles of the two registers swap here and swap back with the
        // second pair of rounds, and no move is needed. The shuffle between them brings the upper
        // two words down.
        state1[s] = _mm_sha256rnds2_epu32(state1[s], state0[s], msg);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        state0[s] = _mm_sha256rnds2_epu32(state0[s], state1[s], msg);
      }
    }
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s) {
      state0[s] = _mm_add_epi32(state0[s], abef[s]);
      state1[s] = _mm_add_epi32(state1[s], cdgh[s]);
    }
  }
#pragma GCC unroll 4
  for (int s = 0; s < S; ++s) {
    // Undoes the regrouping done on entry, so the caller finds a to h in memory order again.
    __m128i tmp = _mm_shuffle_epi32(state0[s], 0x1B);
    __m128i high = _mm_shuffle_epi32(state1[s], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&states[s][0]), _mm_blend_epi16(tmp, high, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&states[s][4]), _mm_alignr_epi8(high, tmp, 8));
  }
}

// Has the same target attribute as the group template: GCC refuses to inline an always_inline
// function into a caller that lacks its instruction sets.
__attribute__((target("sha,sse4.1,ssse3")))
void blocks_sha_extensions(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept {
  // One state is a table with one row, and the address of the parameter is a list with one
  // message.
  sha_extensions_group<1>(reinterpret_cast<std::uint32_t(*)[8]>(state), &data, blocks);
}

// Groups of SHA_STREAMS, then the rest as one smaller group.
constexpr std::size_t SHA_STREAMS = 3;

__attribute__((target("sha,sse4.1,ssse3")))
void lanes_sha_extensions(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                          std::size_t blocks) noexcept {
  std::size_t l = 0;
  // l never passes lanes, so the unsigned difference cannot wrap. Eight messages go as 3, 3 and 2.
  for (; lanes - l >= SHA_STREAMS; l += SHA_STREAMS) sha_extensions_group<SHA_STREAMS>(states + l, data + l, blocks);
  // The cases cover each remainder that groups of three can leave. A larger SHA_STREAMS needs more
  // cases, or the remainders without one would fall to the default and stay unhashed.
  switch (lanes - l) {
    case 2:
      sha_extensions_group<2>(states + l, data + l, blocks);
      break;
    case 1:
      sha_extensions_group<1>(states + l, data + l, blocks);
      break;
    default:
      break;
  }
}

// --- eight messages in AVX2 lanes: word j of every message in one register

template <int N>
__attribute__((target("avx2"), always_inline)) inline __m256i rotr_avx2(__m256i x) {
  // AVX2 has no rotation of 32-bit words, so it is put together from two shifts.
  return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

__attribute__((target("avx2"), always_inline)) inline __m256i load_words_avx2(const std::uint8_t* const* p,
                                                                               std::size_t offset) {
  std::uint32_t v[8];
  // Word by word through memcpy, as the messages lie in separate places and need not be aligned.
  for (int l = 0; l < 8; ++l) std::memcpy(&v[l], p[l] + offset, 4);
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
  // Big-endian words.
  const __m256i byte_swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9,
                                            10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm256_shuffle_epi8(words, byte_swap);
}

// Takes one to eight lanes, but p must always hold eight readable messages, because the word loads
// read every lane whatever `lanes` says.
__attribute__((target("avx2")))
void avx2_group(std::uint32_t (*states)[8], const std::uint8_t* const* p, std::size_t lanes,
                std::size_t blocks) noexcept {
  __m256i st[8];
  for (int j = 0; j < 8; ++j) {
    alignas(32) std::uint32_t v[8] = {};
    // Turns the states around: lane l of st[j] is word j of message l. Lanes without a message
    // start as zeros.
    for (std::size_t l = 0; l < lanes; ++l) v[l] = states[l][j];
    st[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
  }
  for (std::size_t block = 0; block < blocks; ++block) {
    __m256i w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_words_avx2(p, 64 * block + 4 * i);
    __m256i a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 64; ++i) {
      __m256i wi;
      if (i < 16) {
        wi = w[i];
      } else {
        // w is a ring of the last sixteen words, and slot i & 15 still holds W[i-16] until it is
        // overwritten below. For i = 16 the slots read are 1, 14, 0 and 9.
        const __m256i w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
        const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(rotr_avx2<7>(w15), rotr_avx2<18>(w15)),
                                            _mm256_srli_epi32(w15, 3));
        const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(rotr_avx2<17>(w2), rotr_avx2<19>(w2)),
                                            _mm256_srli_epi32(w2, 10));
        wi = _mm256_add_epi32(_mm256_add_epi32(w[i & 15], s0), _mm256_add_epi32(w[(i - 7) & 15], s1));
        w[i & 15] = wi;
      }
      const __m256i s1 =
          _mm256_xor_si256(_mm256_xor_si256(rotr_avx2<6>(e), rotr_avx2<11>(e)), rotr_avx2<25>(e));
      // andnot inverts its first operand, so this picks the bits of f where e is set and those of
      // g elsewhere.
      const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
      const __m256i t1 = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_add_epi32(h, s1), _mm256_add_epi32(ch, wi)),
          _mm256_set1_epi32(static_cast<int>(SHA256_ROUND_CONSTANTS[i])));
      const __m256i s0 =
          _mm256_xor_si256(_mm256_xor_si256(rotr_avx2<2>(a), rotr_avx2<13>(a)), rotr_avx2<22>(a));
      const __m256i maj =
          _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
      const __m256i t2 = _mm256_add_epi32(s0, maj);
      // The order matters: going from h up to a, each variable is read before it is replaced, and
      // e takes the old d before d moves on.
      h = g;
      g = f;
      f = e;
      e = _mm256_add_epi32(d, t1);
      d = c;
      c = b;
      b = a;
      a = _mm256_add_epi32(t1, t2);
    }
    st[0] = _mm256_add_epi32(st[0], a);
    st[1] = _mm256_add_epi32(st[1], b);
    st[2] = _mm256_add_epi32(st[2], c);
    st[3] = _mm256_add_epi32(st[3], d);
    st[4] = _mm256_add_epi32(st[4], e);
    st[5] = _mm256_add_epi32(st[5], f);
    st[6] = _mm256_add_epi32(st[6], g);
    st[7] = _mm256_add_epi32(st[7], h);
  }
  for (int j = 0; j < 8; ++j) {
    alignas(32) std::uint32_t v[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), st[j]);
    // Stores only the lanes that carry a message; `states` has no rows for the others.
    for (std::size_t l = 0; l < lanes; ++l) states[l][j] = v[l];
  }
}

void lanes_avx2(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                std::size_t blocks) noexcept {
  for (std::size_t l = 0; l < lanes; l += 8) {
    const std::size_t n = lanes - l < 8 ? lanes - l : 8;
    // A group short of eight reads its first message again in the empty
    // lanes and drops their results.
    const std::uint8_t* p[8];
    // Eleven messages make a group of eight and one of three, where p[3] to p[7] repeat data[8].
    // Reading on in `data` would run past its end.
    for (std::size_t k = 0; k < 8; ++k) p[k] = data[l + (k < n ? k : 0)];
    avx2_group(states + l, p, n, blocks);
  }
}

// --- sixteen messages in AVX-512 lanes; the rotations and the three-input
// functions are single instructions there. (g++ 12 warns inside its own
// AVX-512 headers, whose shifts and rotations start from an "undefined"
// register.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Words 0..15 of a block of each of sixteen messages, word j of every
// message in w[j], big-endian: each message's block is loaded whole and the
// 16 x 16 words transposed in registers (four rounds of interleaving), where
// loading word by word took 256 scalar loads per block.
__attribute__((target("avx512f"), always_inline)) inline void load_block_avx512(const std::uint8_t* const* p,
                                                                                 std::size_t offset, __m512i w[16]) {
  // The rounds go back and forth between w and t, so none of them overwrites a row that it still
  // has to read.
  __m512i t[16];
  for (int l = 0; l < 16; ++l) w[l] = _mm512_loadu_si512(p[l] + offset);
  // These two rounds transpose 4 x 4 words inside each 128-bit quarter. Afterwards w[i + q] holds
  // words q, q + 4, q + 8 and q + 12 of messages i to i + 3, one word number to a quarter.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(w[i], w[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(w[i], w[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    w[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    w[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    w[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    w[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 16; i += 8) {
    // 0x88 takes quarters 0 and 2 of both inputs, 0xdd quarters 1 and 3. So t[i + j] gets words j
    // and j + 8 of eight messages, and t[i + j + 4] gets words j + 4 and j + 12.
    for (int j = 0; j < 4; ++j) {
      t[i + j] = _mm512_shuffle_i32x4(w[i + j], w[i + j + 4], 0x88);
      t[i + j + 4] = _mm512_shuffle_i32x4(w[i + j], w[i + j + 4], 0xdd);
    }
  }
  // Byte order by rotations (AVX-512F has no byte shuffle): bytes 3 and 1
  // from the word rotated right by 8, bytes 2 and 0 from it rotated left by
  // 8; 0xe4 takes the first where the third is set, else the second.
  const __m512i odd_bytes = _mm512_set1_epi32(static_cast<int>(0xff00ff00u));
  for (int j = 0; j < 8; ++j) {
    const __m512i low = _mm512_shuffle_i32x4(t[j], t[j + 8], 0x88);
    const __m512i high = _mm512_shuffle_i32x4(t[j], t[j + 8], 0xdd);
    // The bytes 61 62 63 80 load as 0x80636261. Rotated right that is 0x61806362, rotated left
    // 0x63626180, and the mask joins them to 0x61626380.
    w[j] = _mm512_ternarylogic_epi32(_mm512_ror_epi32(low, 8), _mm512_rol_epi32(low, 8), odd_bytes, 0xe4);
    w[j + 8] = _mm512_ternarylogic_epi32(_mm512_ror_epi32(high, 8), _mm512_rol_epi32(high, 8), odd_bytes, 0xe4);
  }
}

// The AVX2 group with sixteen lanes: `lanes` may be 1 to 16, and p must hold sixteen readable
// messages, since the block load reads them all.
__attribute__((target("avx512f")))
void avx512_group(std::uint32_t (*states)[8], const std::uint8_t* const* p, std::size_t lanes,
                  std::size_t blocks) noexcept {
  __m512i st[8];
  for (int j = 0; j < 8; ++j) {
    alignas(64) std::uint32_t v[16] = {};
    for (std::size_t l = 0; l < lanes; ++l) v[l] = states[l][j];
    st[j] = _mm512_load_si512(v);
  }
  for (std::size_t block = 0; block < blocks; ++block) {
    __m512i w[16];
    load_block_avx512(p, 64 * block, w);
    __m512i a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
#pragma GCC unroll 64
    // Unrolled in full, i is a constant in each copy of the body, so the test against 16 and the
    // ring indexes need no work at run time.
    for (int i = 0; i < 64; ++i) {
      __m512i wi;
      if (i < 16) {
        wi = w[i];
      } else {
        const __m512i w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
        // 0x96: a ^ b ^ c.
        const __m512i s0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18),
                                                     _mm512_srli_epi32(w15, 3), 0x96);
        const __m512i s1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19),
                                                     _mm512_srli_epi32(w2, 10), 0x96);
        wi = _mm512_add_epi32(_mm512_add_epi32(w[i & 15], s0), _mm512_add_epi32(w[(i - 7) & 15], s1));
        w[i & 15] = wi;
      }
      const __m512i s1 =
          _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
      // 0xca: e ? f : g.
      const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xca);
      const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(h, s1), _mm512_add_epi32(ch, wi)),
                                          _mm512_set1_epi32(static_cast<int>(SHA256_ROUND_CONSTANTS[i])));
      const __m512i s0 =
          _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
      // 0xe8: the majority of a, b, c.
      const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xe8);
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = b;
      b = a;
      a = _mm512_add_epi32(t1, _mm512_add_epi32(s0, maj));
    }
    st[0] = _mm512_add_epi32(st[0], a);
    st[1] = _mm512_add_epi32(st[1], b);
    st[2] = _mm512_add_epi32(st[2], c);
    st[3] = _mm512_add_epi32(st[3], d);
    st[4] = _mm512_add_epi32(st[4], e);
    st[5] = _mm512_add_epi32(st[5], f);
    st[6] = _mm512_add_epi32(st[6], g);
    st[7] = _mm512_add_epi32(st[7], h);
  }
  for (int j = 0; j < 8; ++j) {
    alignas(64) std::uint32_t v[16];
    _mm512_store_si512(v, st[j]);
    // As in the AVX2 group, results of the filled-up lanes are left out.
    for (std::size_t l = 0; l < lanes; ++l) states[l][j] = v[l];
  }
}

// Carries no target attribute and needs none: it only prepares pointers and calls avx512_group,
// which is compiled for AVX-512 by itself.
void lanes_avx512(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                  std::size_t blocks) noexcept {
  for (std::size_t l = 0; l < lanes; l += 16) {
    const std::size_t n = lanes - l < 16 ? lanes - l : 16;
    const std::uint8_t* p[16];
    for (std::size_t k = 0; k < 16; ++k) p[k] = data[l + (k < n ? k : 0)];
    avx512_group(states + l, p, n, blocks);
  }
}

#pragma GCC diagnostic pop

// With both: AVX-512 while eight or more messages are left (a block of
// sixteen lanes there costs about what three blocks cost on the SHA
// extensions), the SHA extensions for the rest.
constexpr std::size_t AVX512_FROM_LANES = 8;

void lanes_sha_extensions_avx512(std::uint32_t (*states)[8], const std::uint8_t* const* data, std::size_t lanes,
                                 std::size_t blocks) noexcept {
  std::size_t l = 0;
  // 35 messages go as 16, 16 and then 3 on the SHA extensions; 24 go as 16 and 8, both on AVX-512;
  // 23 leave 7 for the SHA extensions. n is at most 16, so each call below is a single group.
  while (lanes - l >= AVX512_FROM_LANES) {
    const std::size_t n = lanes - l < 16 ? lanes - l : 16;
    lanes_avx512(states + l, data + l, n, blocks);
    l += n;
  }
  if (l < lanes) lanes_sha_extensions(states + l, data + l, lanes - l, blocks);
}

// XCR0: the register state that the system saves and restores.
std::uint64_t saved_register_state() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return 0;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (std::uint64_t(high) << 32) | low;
}

// The processor's word is not enough: the system must also save the wide registers when it
// switches threads. With an XCR0 of 7, 7 & 0xe6 is 6, and the answer is no whatever CPUID reports.
bool has_avx512f() noexcept {
  // SSE, AVX, the mask registers and both halves of the upper registers.
  if ((saved_register_state() & 0xe6) != 0xe6) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Fails where the processor has no leaf 7; the feature bits must not be read then.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_AVX512F) != 0;
}

}  // namespace

Sha256Lanes sha256_lanes_avx512() noexcept { return has_avx512f() ? lanes_avx512 : nullptr; }

// Needs both sets, as the messages left over from the AVX-512 groups run on the SHA extensions.
Sha256Lanes sha256_lanes_sha_extensions_avx512() noexcept {
  return sha256_blocks_accelerated() != nullptr && has_avx512f() ? lanes_sha_extensions_avx512 : nullptr;
}

Sha256Lanes sha256_lanes_sha_extensions() noexcept {
  return sha256_blocks_accelerated() != nullptr ? lanes_sha_extensions : nullptr;
}

Sha256Lanes sha256_lanes_avx2() noexcept {
  if ((saved_register_state() & 6) != 6) return nullptr;  // SSE and AVX state
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // AVX is reported in leaf 1 and AVX2 in leaf 7. The second query reuses the same variables, so
  // ecx has to be tested before it.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_AVX) == 0) return nullptr;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return nullptr;
  return (ebx & bit_AVX2) != 0 ? lanes_avx2 : nullptr;
}

// The SHA code uses SSSE3 for the byte shuffle and the align, and SSE4.1 for the blend, so all
// three features must be there. It stays in the 128-bit registers and therefore does not look at
// XCR0 as the AVX forms do.
Sha256Blocks sha256_blocks_accelerated() noexcept {
  // CPUID directly: not every compiler's __builtin_cpu_supports knows "sha".
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return nullptr;
  // Read out now, since the query of leaf 7 overwrites ecx.
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return nullptr;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha ? blocks_sha_extensions : nullptr;
}

#else

// On other processors the same names exist and answer null, so callers need no conditional code of
// their own.
Sha256Blocks sha256_blocks_accelerated() noexcept { return nullptr; }
Sha256Lanes sha256_lanes_sha_extensions() noexcept { return nullptr; }
Sha256Lanes sha256_lanes_avx2() noexcept { return nullptr; }
Sha256Lanes sha256_lanes_avx512() noexcept { return nullptr; }
Sha256Lanes sha256_lanes_sha_extensions_avx512() noexcept { return nullptr; }

#endif

}  // namespace crypto::detail
