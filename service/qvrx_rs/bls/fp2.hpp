#pragma once
// Fp2 = Fp[i]/(i^2 + 1), the field of the G2 coordinates: c0 + c1*i.
// Same timing rules as Fp: arithmetic is constant time, *_vartime functions
// branch on the value and serve public data only.

#include <cstdint>

#include "qvrx_rs/bls/fp.hpp"

namespace qvrx_rs::bls {

struct Fp2;

namespace fp_detail {
// The product with BMI2/ADX and delayed reductions (fp_mul_adx.cpp); only
// called when cpu_has_adx is true.
Fp2 fp2_mul_adx(const Fp2& a, const Fp2& b);
// a b + c d and a b - c d with two reductions in all.
Fp2 fp2_mul_add_adx(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d);
Fp2 fp2_mul_sub_adx(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d);
}  // namespace fp_detail

struct Fp2 {
  Fp c0;
  Fp c1;

  static constexpr Fp2 zero() { return Fp2{}; }
  static constexpr Fp2 one() { return Fp2{Fp::one(), Fp::zero()}; }

  constexpr bool is_zero() const { return (c0.is_zero_mask() & c1.is_zero_mask()) != 0; }
  constexpr std::uint64_t is_zero_mask() const { return c0.is_zero_mask() & c1.is_zero_mask(); }

  friend constexpr bool operator==(const Fp2& a, const Fp2& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
  friend constexpr Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
  friend constexpr Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
  friend constexpr Fp2 operator-(const Fp2& a) { return {-a.c0, -a.c1}; }
  // Karatsuba: three base-field products.
  friend constexpr Fp2 operator*(const Fp2& a, const Fp2& b) {
#if defined(QVRX_BLS_X86_64)
    if (!std::is_constant_evaluated() && fp_detail::cpu_has_adx) return fp_detail::fp2_mul_adx(a, b);
#endif
    Fp v0 = a.c0 * b.c0;
    Fp v1 = a.c1 * b.c1;
    Fp mixed = mul_unreduced(sum_unreduced(a.c0, a.c1), sum_unreduced(b.c0, b.c1));
    return {v0 - v1, mixed - v0 - v1};
  }
  friend constexpr Fp2 operator*(const Fp2& a, const Fp& b) { return {a.c0 * b, a.c1 * b}; }
  Fp2& operator+=(const Fp2& o) { return *this = *this + o; }
  Fp2& operator-=(const Fp2& o) { return *this = *this - o; }
  Fp2& operator*=(const Fp2& o) { return *this = *this * o; }
};

// (a0 + a1 i)^2 = (a0 + a1)(a0 - a1) + 2 a0 a1 i; the factors a0 + a1 and
// 2 a1 stay unreduced (below 2p).
constexpr Fp2 square(const Fp2& a) {
  return {mul_unreduced(sum_unreduced(a.c0, a.c1), (a.c0 - a.c1).m), mul_unreduced(a.c0.m, sum_unreduced(a.c1, a.c1))};
}
constexpr Fp2 dbl(const Fp2& a) { return a + a; }
constexpr Fp2 half(const Fp2& a) { return {half(a.c0), half(a.c1)}; }

// a b + c d and a b - c d; the processor's ADX form reduces each component
// once instead of twice.
constexpr Fp2 mul_add(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated() && fp_detail::cpu_has_adx) return fp_detail::fp2_mul_add_adx(a, b, c, d);
#endif
  return a * b + c * d;
}
constexpr Fp2 mul_sub(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) {
#if defined(QVRX_BLS_X86_64)
  if (!std::is_constant_evaluated() && fp_detail::cpu_has_adx) return fp_detail::fp2_mul_sub_adx(a, b, c, d);
#endif
  return a * b - c * d;
}
constexpr Fp2 conjugate(const Fp2& a) { return {a.c0, -a.c1}; }
// a * (1 + i).
constexpr Fp2 mul_by_one_plus_i(const Fp2& a) { return {a.c0 - a.c1, a.c0 + a.c1}; }
// a0^2 + a1^2, the norm down to Fp.
constexpr Fp norm(const Fp2& a) { return square(a.c0) + square(a.c1); }
constexpr Fp2 select(std::uint64_t mask, const Fp2& a, const Fp2& b) {
  return {select(mask, a.c0, b.c0), select(mask, a.c1, b.c1)};
}

// 1/a (0 for 0), constant time.
Fp2 inverse(const Fp2& a);
// The same for public values.
Fp2 inverse_vartime(const Fp2& a);

// A square root of a into out; false when a is no square. Two exponentiations
// in Fp, no inversion.
bool sqrt_vartime(const Fp2& a, Fp2& out);

// The same for an a with a.c1 nonzero, given norm_root, a square root of
// norm(a) found some other way: one exponentiation in Fp. false when norm_root
// is no root of the norm.
bool sqrt_from_norm_root_vartime(const Fp2& a, const Fp& norm_root, Fp2& out);

// sgn0 of hashing to curves for an extension of degree 2: the parity of c0,
// or of c1 when c0 is zero.
bool sgn0(const Fp2& a);

// The sign bit of the compressed G2 encoding: c1 > (p-1)/2, or c1 == 0 and
// c0 > (p-1)/2.
bool is_lexicographically_largest(const Fp2& a);

}  // namespace qvrx_rs::bls
