#pragma once
// Fp: the base field of BLS12-381, integers modulo the 381-bit prime p, held in
// Montgomery form (x * 2^384 mod p) in six 64-bit limbs and always fully
// reduced, so equal elements have equal limbs.
//
// Arithmetic (+, -, *, square, inverse, pow by a public exponent) takes the
// same time for every value; the few functions that branch on the value say so
// (suffix _vartime) and are meant for public data only. Values are plain
// copyable data and safe to share between threads.
//
// The product has three forms with equal results: a portable one for
// constant evaluation, one with add-with-carry intrinsics for x86-64, and an
// assembly one for processors with BMI2/ADX (fp_mul_adx.cpp), picked once at
// start-up.

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "qvrx_rs/bls/limbs.hpp"

#if defined(__x86_64__)
#include <x86intrin.h>
#define QVRX_BLS_X86_64 1
#endif

namespace qvrx_rs::bls {

namespace fp_detail {

inline constexpr Limbs<6> P = limbs_from_hex<6>(
    "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");

// 2p, the bound of the lazy values.
consteval Limbs<6> twice(const Limbs<6>& a) {
  Limbs<6> out{};
  add_limbs(out, a, a);
  return out;
}
inline constexpr Limbs<6> P2 = twice(P);

// -p^-1 mod 2^64, by Newton iteration.
consteval std::uint64_t compute_inv() {
  std::uint64_t inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - P[0] * inv;
  return 0 - inv;
}
inline constexpr std::uint64_t INV = compute_inv();

// a + a mod p for a < p.
constexpr Limbs<6> double_mod(const Limbs<6>& a) {
  Limbs<6> sum{};
  add_limbs(sum, a, a);  // no carry: a < p < 2^383
  Limbs<6> reduced{};
  std::uint64_t borrow = sub_limbs(reduced, sum, P);
  return select_ct(0 - borrow, sum, reduced);
}

// 2^bits mod p.
consteval Limbs<6> power_of_two(int bits) {
  Limbs<6> x{};
  x[0] = 1;
  for (int i = 0; i < bits; ++i) x = double_mod(x);
  return x;
}
inline constexpr Limbs<6> R1 = power_of_two(384);  // 1 in Montgomery form
inline constexpr Limbs<6> R2 = power_of_two(768);  // converts into Montgomery form

// Subtracts p once when t >= p.
constexpr Limbs<6> reduce_once(const Limbs<6>& t) {
  Limbs<6> reduced{};
  std::uint64_t borrow = sub_limbs(reduced, t, P);
  return select_ct(0 - borrow, t, reduced);
}

// Montgomery reduction of a 768-bit value w (< p * 2^384): w / 2^384 mod p.
constexpr Limbs<6> mont_reduce(std::uint64_t (&w)[12]) {
  std::uint64_t upper_carry = 0;
  for (int i = 0; i < 6; ++i) {
    std::uint64_t m = w[i] * INV;
    std::uint64_t c = 0;
    for (int j = 0; j < 6; ++j) {
      u128 uv = static_cast<u128>(m) * P[j] + w[i + j] + c;
      w[i + j] = static_cast<std::uint64_t>(uv);
      c = static_cast<std::uint64_t>(uv >> 64);
    }
    // Carries of this round and of the previous one both land at limb i + 6.
    u128 s = static_cast<u128>(w[i + 6]) + c + upper_carry;
    w[i + 6] = static_cast<std::uint64_t>(s);
    upper_carry = static_cast<std::uint64_t>(s >> 64);
  }
  return reduce_once(Limbs<6>{w[6], w[7], w[8], w[9], w[10], w[11]});
}

// Montgomery product a * b / 2^384 mod p, portable form: the full product,
// then the reduction.
constexpr Limbs<6> mont_mul_generic(const Limbs<6>& a, const Limbs<6>& b) {
  std::uint64_t w[12] = {};
  std::uint64_t carry = 0;
  for (int j = 0; j < 6; ++j) {
    u128 uv = static_cast<u128>(a[0]) * b[j] + carry;
    w[j] = static_cast<std::uint64_t>(uv);
    carry = static_cast<std::uint64_t>(uv >> 64);
  }
  w[6] = carry;
  for (int i = 1; i < 6; ++i) {
    carry = 0;
    for (int j = 0; j < 6; ++j) {
      u128 uv = static_cast<u128>(a[i]) * b[j] + w[i + j] + carry;
      w[i + j] = static_cast<std::uint64_t>(uv);
      carry = static_cast<std::uint64_t>(uv >> 64);
    }
    w[i + 6] = carry;
  }
  return mont_reduce(w);
}

// Montgomery square; the cross products are computed once and doubled.
constexpr Limbs<6> mont_sqr_generic(const Limbs<6>& a) {
  std::uint64_t w[12] = {};
  // Cross products a[i]*a[j], i < j.
  for (int i = 0; i < 6; ++i) {
    std::uint64_t carry = 0;
    for (int j = i + 1; j < 6; ++j) {
      u128 uv = static_cast<u128>(a[i]) * a[j] + w[i + j] + carry;
      w[i + j] = static_cast<std::uint64_t>(uv);
      carry = static_cast<std::uint64_t>(uv >> 64);
    }
    w[i + 6] = carry;
  }
  // Double them.
  w[11] = w[10] >> 63;
  for (int k = 10; k > 1; --k) w[k] = (w[k] << 1) | (w[k - 1] >> 63);
  w[1] <<= 1;
  // Add the squares a[i]^2.
  std::uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    u128 s = static_cast<u128>(w[2 * i]) + static_cast<std::uint64_t>(sq) + carry;
    w[2 * i] = static_cast<std::uint64_t>(s);
    s = static_cast<u128>(w[2 * i + 1]) + static_cast<std::uint64_t>(sq >> 64) + (s >> 64);
    w[2 * i + 1] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  return mont_reduce(w);
}

#if defined(QVRX_BLS_X86_64)
// The run-time forms below produce the same values as the portable ones; they
// spell the carry chains with add-with-carry intrinsics, which g++ turns into
// straight adc sequences (its code for 128-bit additions is much slower).
// Every high word of a product with a limb of p, or of a value below p, is
// below 2^62, so a carry can be folded into it without overflow.
#define QVRX_BLS_UNROLL _Pragma("GCC unroll 6")
using ull = unsigned long long;

inline __attribute__((always_inline)) void mul_row(std::uint64_t m, const Limbs<6>& b, ull* lo, ull* hi) {
  QVRX_BLS_UNROLL for (int j = 0; j < 6; ++j) {
    u128 product = static_cast<u128>(m) * b[j];
    lo[j] = static_cast<ull>(product);
    hi[j] = static_cast<ull>(product >> 64);
  }
}

// a - b, plus p again when that borrowed: the selection as arithmetic, since
// g++ turns a masked or conditional selection into a branch or into vector
// code through memory. `a` is six words, as limbs or as a plain array.
template <class Words>
inline __attribute__((always_inline)) Limbs<6> sub_add_p_on_borrow_fast(const Words& a, const Limbs<6>& b,
                                                                     const Limbs<6>& modulus = P) {
  ull diff[6];
  unsigned char borrow = 0;
  QVRX_BLS_UNROLL for (int i = 0; i < 6; ++i) borrow = _subborrow_u64(borrow, a[i], b[i], &diff[i]);
  ull mask = 0 - static_cast<ull>(borrow);
  Limbs<6> out{};
  unsigned char c = 0;
  QVRX_BLS_UNROLL for (int i = 0; i < 6; ++i) {
    ull sum;
    c = _addcarry_u64(c, diff[i], modulus[i] & mask, &sum);
    out[i] = sum;
  }
  return out;
}

// t - m when t >= m.
inline __attribute__((always_inline)) Limbs<6> reduce_once_fast(const ull* t, const Limbs<6>& modulus = P) {
  return sub_add_p_on_borrow_fast(t, modulus, modulus);
}

inline __attribute__((always_inline)) Limbs<6> mont_reduce_fast(ull* w) {
  ull lo[6], hi[6];
  ull pending = 0;
  QVRX_BLS_UNROLL for (int i = 0; i < 6; ++i) {
    ull m = w[i] * INV;
    mul_row(m, P, lo, hi);
    unsigned char c = 0;
    QVRX_BLS_UNROLL for (int j = 0; j < 6; ++j) c = _addcarry_u64(c, w[i + j], lo[j], &w[i + j]);
    hi[5] += c + pending;
    c = 0;
    QVRX_BLS_UNROLL for (int j = 0; j < 6; ++j) c = _addcarry_u64(c, w[i + j + 1], hi[j], &w[i + j + 1]);
    pending = c;
  }
  return reduce_once_fast(w + 6);
}

inline __attribute__((always_inline)) Limbs<6> mont_mul_fast(const Limbs<6>& a, const Limbs<6>& b) {
  ull w[12];
  ull lo[6], hi[6];
  mul_row(a[0], b, lo, hi);
  QVRX_BLS_UNROLL for (int j = 0; j < 6; ++j) w[j] = lo[j];
  w[6] = 0;
  unsigned char c = 0;
  QVRX_BLS_UNROLL for (int j = 0; j < 6; ++j) c = _addcarry_u64(c, w[j + 1], hi[j], &w[j + 1]);
  QVRX_BLS_UNROLL for (int i = 1; i < 6; ++i) {
    mul_row(a[i], b, lo, hi);
    c = 0;
    QVRX_BLS_UNROLL for (int j = 0; j < 6; ++j) c = _addcarry_u64(c, w[i + j], lo[j], &w[i + j]);
    hi[5] += c;
    w[i + 6] = 0;
    c = 0;
    QVRX_BLS_UNROLL for (int j = 0; j < 6; ++j) c = _addcarry_u64(c, w[i + j + 1], hi[j], &w[i + j + 1]);
  }
  return mont_reduce_fast(w);
}

// clang (the fuzz build) keeps the forms with intrinsics for the sum and
// the difference.
// Both take a modulus m (p, or 2p for the lazy values below 2p), for a, b < m
// with 2m < 2^384.
#if defined(__clang__)
inline __attribute__((always_inline)) Limbs<6> add_fast(const Limbs<6>& a, const Limbs<6>& b,
                                                        const Limbs<6>& m = P) {
  ull sum[6];
  unsigned char c = 0;
  QVRX_BLS_UNROLL for (int i = 0; i < 6; ++i) c = _addcarry_u64(c, a[i], b[i], &sum[i]);
  return reduce_once_fast(sum, m);
}
#else
// In assembly (g++ carries the flag of the masked form above across the
// masking with a setc and an add per limb): the sum is stored, p subtracted,
// and the stored sum taken back when that borrowed. a + b never carries out
// of six limbs (a, b < m <= 2p < 2^383).
inline __attribute__((always_inline)) Limbs<6> add_fast(const Limbs<6>& a, const Limbs<6>& b,
                                                        const Limbs<6>& m = P) {
  Limbs<6> out;
  __asm__(
      "movq 0(%[a]), %%r8\n\t"
      "movq 8(%[a]), %%r9\n\t"
      "movq 16(%[a]), %%r10\n\t"
      "movq 24(%[a]), %%r11\n\t"
      "movq 32(%[a]), %%r12\n\t"
      "movq 40(%[a]), %%r13\n\t"
      "addq 0(%[b]), %%r8\n\t"
      "adcq 8(%[b]), %%r9\n\t"
      "adcq 16(%[b]), %%r10\n\t"
      "adcq 24(%[b]), %%r11\n\t"
      "adcq 32(%[b]), %%r12\n\t"
      "adcq 40(%[b]), %%r13\n\t"
      "movq %%r8, 0(%[o])\n\t"
      "movq %%r9, 8(%[o])\n\t"
      "movq %%r10, 16(%[o])\n\t"
      "movq %%r11, 24(%[o])\n\t"
      "movq %%r12, 32(%[o])\n\t"
      "movq %%r13, 40(%[o])\n\t"
      "subq %[p0], %%r8\n\t"
      "sbbq %[p1], %%r9\n\t"
      "sbbq %[p2], %%r10\n\t"
      "sbbq %[p3], %%r11\n\t"
      "sbbq %[p4], %%r12\n\t"
      "sbbq %[p5], %%r13\n\t"
      "cmovcq 0(%[o]), %%r8\n\t"
      "cmovcq 8(%[o]), %%r9\n\t"
      "cmovcq 16(%[o]), %%r10\n\t"
      "cmovcq 24(%[o]), %%r11\n\t"
      "cmovcq 32(%[o]), %%r12\n\t"
      "cmovcq 40(%[o]), %%r13\n\t"
      "movq %%r8, 0(%[o])\n\t"
      "movq %%r9, 8(%[o])\n\t"
      "movq %%r10, 16(%[o])\n\t"
      "movq %%r11, 24(%[o])\n\t"
      "movq %%r12, 32(%[o])\n\t"
      "movq %%r13, 40(%[o])\n\t"
      : "=m"(out)
      : [a] "r"(a.data()), [b] "r"(b.data()), [o] "r"(out.data()), "m"(a), "m"(b), [p0] "m"(m[0]), [p1] "m"(m[1]),
        [p2] "m"(m[2]), [p3] "m"(m[3]), [p4] "m"(m[4]), [p5] "m"(m[5])
      : "r8", "r9", "r10", "r11", "r12", "r13", "cc");
  return out;
}
#endif

inline __attribute__((always_inline)) Limbs<6> add_unreduced_fast(const Limbs<6>& a, const Limbs<6>& b) {
  Limbs<6> out{};
  unsigned char c = 0;
  QVRX_BLS_UNROLL for (int i = 0; i < 6; ++i) {
    ull sum;
    c = _addcarry_u64(c, a[i], b[i], &sum);
    out[i] = sum;
  }
  return out;
}

#if defined(__clang__)
inline __attribute__((always_inline)) Limbs<6> sub_fast(const Limbs<6>& a, const Limbs<6>& b,
                                                        const Limbs<6>& m = P) {
  return sub_add_p_on_borrow_fast(a, b, m);
}
#else
// The difference is stored and m added; the carry out of that sum is the
// borrow of the difference (a - b + m lies in [0, 2m) either way), and
// without it the stored difference is taken back.
inline __attribute__((always_inline)) Limbs<6> sub_fast(const Limbs<6>& a, const Limbs<6>& b,
                                                        const Limbs<6>& m = P) {
  Limbs<6> out;
  __asm__(
      "movq 0(%[a]), %%r8\n\t"
      "movq 8(%[a]), %%r9\n\t"
      "movq 16(%[a]), %%r10\n\t"
      "movq 24(%[a]), %%r11\n\t"
      "movq 32(%[a]), %%r12\n\t"
      "movq 40(%[a]), %%r13\n\t"
      "subq 0(%[b]), %%r8\n\t"
      "sbbq 8(%[b]), %%r9\n\t"
      "sbbq 16(%[b]), %%r10\n\t"
      "sbbq 24(%[b]), %%r11\n\t"
      "sbbq 32(%[b]), %%r12\n\t"
      "sbbq 40(%[b]), %%r13\n\t"
      "movq %%r8, 0(%[o])\n\t"
      "movq %%r9, 8(%[o])\n\t"
      "movq %%r10, 16(%[o])\n\t"
      "movq %%r11, 24(%[o])\n\t"
      "movq %%r12, 32(%[o])\n\t"
      "movq %%r13, 40(%[o])\n\t"
      "addq %[p0], %%r8\n\t"
      "adcq %[p1], %%r9\n\t"
      "adcq %[p2], %%r10\n\t"
      "adcq %[p3], %%r11\n\t"
      "adcq %[p4], %%r12\n\t"
      "adcq %[p5], %%r13\n\t"
      "cmovncq 0(%[o]), %%r8\n\t"
      "cmovncq 8(%[o]), %%r9\n\t"
      "cmovncq 16(%[o]), %%r10\n\t"
      "cmovncq 24(%[o]), %%r11\n\t"
      "cmovncq 32(%[o]), %%r12\n\t"
      "cmovncq 40(%[o]), %%r13\n\t"
      "movq %%r8, 0(%[o])\n\t"
      "movq %%r9, 8(%[o])\n\t"
      "movq %%r10, 16(%[o])\n\t"
      "movq %%r11, 24(%[o])\n\t"
      "movq %%r12, 32(%[o])\n\t"
      "movq %%r13, 40(%[o])\n\t"
      : "=m"(out)
      : [a] "r"(a.data()), [b] "r"(b.data()), [o] "r"(out.data()), "m"(a), "m"(b), [p0] "m"(m[0]), [p1] "m"(m[1]),
        [p2] "m"(m[2]), [p3] "m"(m[3]), [p4] "m"(m[4]), [p5] "m"(m[5])
      : "r8", "r9", "r10", "r11", "r12", "r13", "cc");
  return out;
}
#endif

// Montgomery product with the BMI2/ADX instructions (fp_mul_adx.cpp); only
// called when cpu_has_adx is true. cpu_has_adx reads false until its dynamic
// initialisation has run, and the portable form gives the same values.
Limbs<6> mont_mul_adx(const Limbs<6>& a, const Limbs<6>& b);
// The same for factors below 2p with a result below 2p (the final
// subtraction left out), for chains of products reduced once at their end.
Limbs<6> mont_mul_lazy_adx(const Limbs<6>& a, const Limbs<6>& b);
// a b + c d and a b - c d for a, b, c, d < p, with one reduction.
Limbs<6> mont_mul_add_adx(const Limbs<6>& a, const Limbs<6>& b, const Limbs<6>& c, const Limbs<6>& d);
Limbs<6> mont_mul_sub_adx(const Limbs<6>& a, const Limbs<6>& b, const Limbs<6>& c, const Limbs<6>& d);
extern const bool cpu_has_adx;

// The portable run-time product, out of line so that it does not double the
// code at every call site next to the ADX form.
__attribute__((noinline)) inline Limbs<6> mont_mul_portable(const Limbs<6>& a, const Limbs<6>& b) {
  return mont_mul_fast(a, b);
}
#undef QVRX_BLS_UNROLL
#endif

constexpr Limbs<6> mont_mul(const Limbs<6>& a, const Limbs<6>& b) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated()) return cpu_has_adx ? mont_mul_adx(a, b) : mont_mul_portable(a, b);
#endif
  return mont_mul_generic(a, b);
}

constexpr Limbs<6> mont_sqr(const Limbs<6>& a) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated()) return cpu_has_adx ? mont_mul_adx(a, a) : mont_mul_portable(a, a);
#endif
  return mont_sqr_generic(a);
}

constexpr Limbs<6> add_mod(const Limbs<6>& a, const Limbs<6>& b) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated()) return add_fast(a, b);
#endif
  Limbs<6> sum{};
  add_limbs(sum, a, b);
  return reduce_once(sum);
}

// a / 2 mod p for a below 2p; below p when a is. An odd a gets p added
// first, and the sum (below 3p < 2^383) is shifted down a bit.
constexpr Limbs<6> half_mod(const Limbs<6>& a) {
  const std::uint64_t mask = 0 - (a[0] & 1);
  Limbs<6> sum{};
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated()) {
    unsigned char c = 0;
    _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) {
      ull s;
      c = _addcarry_u64(c, a[i], P[i] & mask, &s);
      sum[i] = s;
    }
    Limbs<6> out{};
    _Pragma("GCC unroll 6") for (int i = 0; i < 5; ++i) out[i] = (sum[i] >> 1) | (sum[i + 1] << 63);
    out[5] = sum[5] >> 1;
    return out;
  }
#endif
  add_limbs(sum, a, select_ct(mask, P, Limbs<6>{}));
  return shift_right(sum, 1);
}

constexpr Limbs<6> sub_mod(const Limbs<6>& a, const Limbs<6>& b) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated()) return sub_fast(a, b);
#endif
  Limbs<6> diff{};
  std::uint64_t borrow = sub_limbs(diff, a, b);
  Limbs<6> correction = select_ct(0 - borrow, P, Limbs<6>{});
  Limbs<6> out{};
  add_limbs(out, diff, correction);
  return out;
}

}  // namespace fp_detail

struct Fp {
  Limbs<6> m{};  // Montgomery form, < p

  static constexpr Fp from_montgomery(const Limbs<6>& limbs) { return Fp{limbs}; }
  // x must be below p.
  static constexpr Fp from_canonical(const Limbs<6>& x) { return Fp{fp_detail::mont_mul(x, fp_detail::R2)}; }
  static consteval Fp from_hex(std::string_view hex) { return from_canonical(limbs_from_hex<6>(hex)); }
  static constexpr Fp from_u64(std::uint64_t v) { return from_canonical(Limbs<6>{v, 0, 0, 0, 0, 0}); }
  static constexpr Fp zero() { return Fp{}; }
  static constexpr Fp one() { return Fp{fp_detail::R1}; }

  constexpr Limbs<6> to_canonical() const { return fp_detail::mont_mul(m, Limbs<6>{1, 0, 0, 0, 0, 0}); }

  // Reads 48 big-endian bytes; false (out untouched) when the value is >= p.
  static bool from_bytes_be(const std::uint8_t* bytes, Fp& out);
  void to_bytes_be(std::uint8_t* bytes) const;

  constexpr bool is_zero() const { return is_zero_ct(m) != 0; }
  constexpr std::uint64_t is_zero_mask() const { return 0 - is_zero_ct(m); }

  friend constexpr bool operator==(const Fp& a, const Fp& b) {
    std::uint64_t diff = 0;
    for (int i = 0; i < 6; ++i) diff |= a.m[i] ^ b.m[i];
    return diff == 0;
  }

  friend constexpr Fp operator+(const Fp& a, const Fp& b) { return Fp{fp_detail::add_mod(a.m, b.m)}; }
  friend constexpr Fp operator-(const Fp& a, const Fp& b) { return Fp{fp_detail::sub_mod(a.m, b.m)}; }
  friend constexpr Fp operator-(const Fp& a) { return Fp{} - a; }
  friend constexpr Fp operator*(const Fp& a, const Fp& b) { return Fp{fp_detail::mont_mul(a.m, b.m)}; }
  Fp& operator+=(const Fp& o) { return *this = *this + o; }
  Fp& operator-=(const Fp& o) { return *this = *this - o; }
  Fp& operator*=(const Fp& o) { return *this = *this * o; }
};

constexpr Fp square(const Fp& a) { return Fp{fp_detail::mont_sqr(a.m)}; }

// The Montgomery product accepts factors below 2p (their product stays below
// p * 2^384 and the result is still fully reduced), so a sum that only feeds
// a product need not be reduced: a + b as limbs, for a, b < p.
constexpr Limbs<6> sum_unreduced(const Fp& a, const Fp& b) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated()) return fp_detail::add_unreduced_fast(a.m, b.m);
#endif
  Limbs<6> out{};
  add_limbs(out, a.m, b.m);
  return out;
}
constexpr Fp mul_unreduced(const Limbs<6>& a, const Limbs<6>& b) { return Fp{fp_detail::mont_mul(a, b)}; }
constexpr Fp dbl(const Fp& a) { return a + a; }
constexpr Fp half(const Fp& a) { return Fp{fp_detail::half_mod(a.m)}; }

// a b + c d and a b - c d; the processor's ADX form reduces once instead of
// twice.
constexpr Fp mul_add(const Fp& a, const Fp& b, const Fp& c, const Fp& d) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated() && fp_detail::cpu_has_adx)
    return Fp::from_montgomery(fp_detail::mont_mul_add_adx(a.m, b.m, c.m, d.m));
#endif
  return a * b + c * d;
}
constexpr Fp mul_sub(const Fp& a, const Fp& b, const Fp& c, const Fp& d) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated() && fp_detail::cpu_has_adx)
    return Fp::from_montgomery(fp_detail::mont_mul_sub_adx(a.m, b.m, c.m, d.m));
#endif
  return a * b - c * d;
}

// mask all ones: a, else b.
constexpr Fp select(std::uint64_t mask, const Fp& a, const Fp& b) { return Fp{select_ct(mask, a.m, b.m)}; }

// Fp values kept below 2p instead of p, for long chains of curve arithmetic:
// a product of such values is again below 2p without its last subtraction,
// and sums and differences wrap at 2p, so that no step fully reduces until
// the chain's end (reduced()). Equal elements may have different limbs, so
// comparisons go through reduced(). Constant time like Fp.
struct FpLazy {
  Limbs<6> m{};  // Montgomery form, < 2p

  static FpLazy of(const Fp& a) { return FpLazy{a.m}; }
  static FpLazy zero() { return FpLazy{}; }
  static FpLazy one() { return FpLazy{fp_detail::R1}; }

  Fp reduced() const {
    Limbs<6> out{};
    std::uint64_t borrow = sub_limbs(out, m, fp_detail::P);
    return Fp::from_montgomery(select_ct(0 - borrow, m, out));
  }
  bool is_zero() const { return reduced().is_zero(); }

  friend FpLazy operator+(const FpLazy& a, const FpLazy& b) {
#if defined(QVRX_BLS_X86_64)
    return FpLazy{fp_detail::add_fast(a.m, b.m, fp_detail::P2)};
#else
    Limbs<6> sum{};
    add_limbs(sum, a.m, b.m);
    Limbs<6> reduced{};
    std::uint64_t borrow = sub_limbs(reduced, sum, fp_detail::P2);
    return FpLazy{select_ct(0 - borrow, sum, reduced)};
#endif
  }
  friend FpLazy operator-(const FpLazy& a, const FpLazy& b) {
#if defined(QVRX_BLS_X86_64)
    return FpLazy{fp_detail::sub_fast(a.m, b.m, fp_detail::P2)};
#else
    Limbs<6> diff{};
    std::uint64_t borrow = sub_limbs(diff, a.m, b.m);
    Limbs<6> out{};
    add_limbs(out, diff, select_ct(0 - borrow, fp_detail::P2, Limbs<6>{}));
    return FpLazy{out};
#endif
  }
  friend FpLazy operator*(const FpLazy& a, const FpLazy& b) {
#if defined(QVRX_BLS_X86_64)
    if (fp_detail::cpu_has_adx) return FpLazy{fp_detail::mont_mul_lazy_adx(a.m, b.m)};
#endif
    return FpLazy{fp_detail::mont_mul(a.m, b.m)};  // takes factors below 2p too
  }
};

inline FpLazy square(const FpLazy& a) { return a * a; }
inline FpLazy half(const FpLazy& a) { return FpLazy{fp_detail::half_mod(a.m)}; }
inline FpLazy mul_sub(const FpLazy& a, const FpLazy& b, const FpLazy& c, const FpLazy& d) { return a * b - c * d; }

// a^e for a public exponent e (the time depends on e only).
template <std::size_t N>
Fp pow(const Fp& a, const Limbs<N>& e);

// 1/a (0 for 0), constant time (fp_inverse.cpp).
Fp inverse(const Fp& a);
// The same for public values, in less time for most of them.
Fp inverse_vartime(const Fp& a);

// a^((p-3)/4), the one exponentiation behind square roots and quadratic
// characters: for t = a^((p-3)/4), t*t*a is 1 when a is a nonzero square, -1
// when it is a non-square, and then a*t is a root of a or of -a.
Fp pow_p_minus_3_over_4(const Fp& a);

// The same exponentiation of two values at once: two independent chains of
// squarings, which the processor overlaps.
void pow_p_minus_3_over_4_two(const Fp& a, const Fp& b, Fp& a_out, Fp& b_out);

// A square root of a into out; false when a is no square. Branches on whether
// a is a square.
bool sqrt_vartime(const Fp& a, Fp& out);

// Quadratic character: true for 0 and squares.
bool is_square(const Fp& a);

// True when the canonical value is greater than (p-1)/2: the "sign" that the
// compressed point encoding carries.
bool is_lexicographically_largest(const Fp& a);

// Bytes as big-endian integer of any length, reduced mod p (hash to field).
Fp fp_from_be_bytes_mod_p(const std::uint8_t* bytes, std::size_t length);

// Left-to-right sliding windows of up to five bits over a public exponent:
// each window is an odd digit, so the table holds the odd powers a^1 .. a^31,
// and a run of zero bits costs squarings only. Runs the same exponent over
// LANES bases at once, one independent chain each.
template <std::size_t LANES, std::size_t N>
void pow_lanes(const Fp (&base)[LANES], const Limbs<N>& e, Fp (&out)[LANES]) {
  constexpr int WINDOW = 5;
  auto bit = [&e](std::size_t i) { return static_cast<unsigned>((e[i / 64] >> (i % 64)) & 1); };
  // The chain's values may stay below 2p instead of p (the product takes
  // such factors), which saves the last step of every product on the
  // processor's ADX form; the results are reduced at the end.
  auto mul = [](const Fp& x, const Fp& y) {
#if defined(QVRX_BLS_X86_64)
    if (fp_detail::cpu_has_adx) return Fp::from_montgomery(fp_detail::mont_mul_lazy_adx(x.m, y.m));
#endif
    return x * y;
  };
  auto square = [&mul](const Fp& x) { return mul(x, x); };
  Fp odd[LANES][16];
  for (std::size_t l = 0; l < LANES; ++l) {
    odd[l][0] = base[l];
    const Fp a2 = square(base[l]);
    for (int i = 1; i < 16; ++i) odd[l][i] = mul(odd[l][i - 1], a2);
    out[l] = Fp::one();
  }
  bool started = false;
  std::size_t i = bit_length(e);
  while (i > 0) {
    if (bit(i - 1) == 0) {
      if (started)
        for (std::size_t l = 0; l < LANES; ++l) out[l] = square(out[l]);
      --i;
      continue;
    }
    // The longest window ending in a one bit, starting at bit i - 1.
    std::size_t length = i < WINDOW ? i : WINDOW;
    while (bit(i - length) == 0) --length;
    unsigned digit = 0;
    for (std::size_t k = 0; k < length; ++k) digit = (digit << 1) | bit(i - 1 - k);
    // Lane after lane at every step, so that the processor overlaps the
    // lanes' products (a whole window of one lane is more than it looks
    // ahead).
    if (started) {
      for (std::size_t k = 0; k < length; ++k)
        for (std::size_t l = 0; l < LANES; ++l) out[l] = square(out[l]);
      for (std::size_t l = 0; l < LANES; ++l) out[l] = mul(out[l], odd[l][digit >> 1]);
    } else {
      for (std::size_t l = 0; l < LANES; ++l) out[l] = odd[l][digit >> 1];
    }
    started = true;
    i -= length;
  }
  for (std::size_t l = 0; l < LANES; ++l) out[l] = Fp::from_montgomery(fp_detail::reduce_once(out[l].m));
}

template <std::size_t N>
Fp pow(const Fp& a, const Limbs<N>& e) {
  const Fp base[1] = {a};
  Fp out[1];
  pow_lanes(base, e, out);
  return out[0];
}

}  // namespace qvrx_rs::bls
