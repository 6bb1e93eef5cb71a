// Inversion in Fp by the constant-time "safegcd" of Bernstein and Yang
// ("Fast constant-time gcd computation and modular inversion", 2019): batches
// of 62 division steps on the low 64 bits give a transition matrix, which is
// then applied to the full values held in signed 62-bit limbs. It takes the
// same steps for every input (the form for public values stops once done)
// and is several times faster than a^(p-2).

#include <cstdint>

#include "qvrx_rs/bls/fp.hpp"

namespace qvrx_rs::bls {

namespace {

using i128 = __int128;
constexpr int LIMBS = 7;  // 7 * 62 = 434 bits: p (381 bits) with room for the sign
constexpr std::uint64_t M62 = (std::uint64_t{1} << 62) - 1;
// Divsteps needed for 381-bit inputs: floor((49 * 381 + 80) / 17) = 1103
// (the paper's bound, which holds for every d); 18 batches of 62 give 1116.
constexpr int BATCHES = 18;
static_assert(BATCHES * 62 >= (49 * 381 + 80) / 17);

struct Signed62 {
  std::int64_t v[LIMBS];
};

// p in signed 62-bit limbs.
constexpr Signed62 to_signed62(const Limbs<6>& x) {
  Signed62 out{};
  for (int i = 0; i < LIMBS; ++i) {
    int bit = i * 62;
    int limb = bit / 64;
    int shift = bit % 64;
    std::uint64_t value = limb < 6 ? x[limb] >> shift : 0;
    if (shift > 2 && limb + 1 < 6) value |= x[limb + 1] << (64 - shift);
    out.v[i] = static_cast<std::int64_t>(value & M62);
  }
  return out;
}

constexpr Signed62 MODULUS = to_signed62(fp_detail::P);

// p^-1 mod 2^62.
consteval std::uint64_t modulus_inverse_62() {
  std::uint64_t inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - fp_detail::P[0] * inv;
  return inv & M62;
}
constexpr std::uint64_t MODULUS_INV62 = modulus_inverse_62();

// 2^(3 * 384) mod p: turns the plain inverse of a Montgomery value back into
// Montgomery form.
consteval Limbs<6> r_cubed() {
  Limbs<6> x{};
  x[0] = 1;
  for (int i = 0; i < 3 * 384; ++i) x = fp_detail::double_mod(x);
  return x;
}
constexpr Limbs<6> R3 = r_cubed();

// The transition matrix of 62 division steps, scaled by 2^62:
// 2^62 (f', g') = [[u, v], [q, r]] (f, g).
struct Transition {
  std::int64_t u, v, q, r;
};

// 62 division steps on the low 64 bits of f (odd) and g, without branches:
//   delta > 0 and g odd: (delta, f, g) <- (1 - delta, g, (g - f) / 2)
//   g odd:               (delta, f, g) <- (1 + delta, f, (g + f) / 2)
//   otherwise:           (delta, f, g) <- (1 + delta, f, g / 2)
// Each step adds -f or f to an odd g (by the sign of delta), and when it
// swaps, f takes the old g; the rows (u, v) and (q, r) follow f and g (u
// gains the new q, q - u, which makes it the old q).
std::int64_t divsteps_62(std::int64_t delta, std::uint64_t f, std::uint64_t g, Transition& t) {
  // zeta = -delta, whose sign bit is the condition delta > 0 in one step;
  // a swap takes zeta to delta - 1 = ~zeta, no swap to -delta - 1.
  std::uint64_t zeta = 0 - static_cast<std::uint64_t>(delta);
  std::uint64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 62; ++i) {
    const std::uint64_t delta_positive = static_cast<std::uint64_t>(static_cast<std::int64_t>(zeta) >> 63);
    const std::uint64_t g_odd = 0 - (g & 1);
    // f, u, v negated when delta > 0.
    const std::uint64_t x = (f ^ delta_positive) - delta_positive;
    const std::uint64_t y = (u ^ delta_positive) - delta_positive;
    const std::uint64_t z = (v ^ delta_positive) - delta_positive;
    const std::uint64_t swap = delta_positive & g_odd;
    // On a swap f becomes the old g: picked directly rather than summed
    // from the new g, which shortens the chain from step to step.
    f ^= (f ^ g) & swap;
    g += x & g_odd;
    q += y & g_odd;
    r += z & g_odd;
    u += q & swap;
    v += r & swap;
    zeta = (zeta ^ swap) - 1 - swap;  // swap: ~zeta; else zeta - 1
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t = {static_cast<std::int64_t>(u), static_cast<std::int64_t>(v), static_cast<std::int64_t>(q),
       static_cast<std::int64_t>(r)};
  return static_cast<std::int64_t>(0 - zeta);
}

// (f, g) <- T (f, g) / 2^62, an exact division.
void update_fg(Signed62& f, Signed62& g, const Transition& t) {
  i128 cf = static_cast<i128>(t.u) * f.v[0] + static_cast<i128>(t.v) * g.v[0];
  i128 cg = static_cast<i128>(t.q) * f.v[0] + static_cast<i128>(t.r) * g.v[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < LIMBS; ++i) {
    cf += static_cast<i128>(t.u) * f.v[i] + static_cast<i128>(t.v) * g.v[i];
    cg += static_cast<i128>(t.q) * f.v[i] + static_cast<i128>(t.r) * g.v[i];
    f.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cf) & M62);
    g.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cg) & M62);
    cf >>= 62;
    cg >>= 62;
  }
  f.v[LIMBS - 1] = static_cast<std::int64_t>(cf);
  g.v[LIMBS - 1] = static_cast<std::int64_t>(cg);
}

// (d, e) <- T (d, e) / 2^62 mod p, keeping both in (-2p, p): multiples md,
// me of p are added so that the low 62 bits vanish before the shift.
void update_de(Signed62& d, Signed62& e, const Transition& t) {
  std::int64_t sd = d.v[LIMBS - 1] >> 63;
  std::int64_t se = e.v[LIMBS - 1] >> 63;
  std::int64_t md = (t.u & sd) + (t.v & se);
  std::int64_t me = (t.q & sd) + (t.r & se);
  i128 cd = static_cast<i128>(t.u) * d.v[0] + static_cast<i128>(t.v) * e.v[0];
  i128 ce = static_cast<i128>(t.q) * d.v[0] + static_cast<i128>(t.r) * e.v[0];
  md -= static_cast<std::int64_t>((MODULUS_INV62 * static_cast<std::uint64_t>(cd) + static_cast<std::uint64_t>(md)) &
                                  M62);
  me -= static_cast<std::int64_t>((MODULUS_INV62 * static_cast<std::uint64_t>(ce) + static_cast<std::uint64_t>(me)) &
                                  M62);
  cd += static_cast<i128>(MODULUS.v[0]) * md;
  ce += static_cast<i128>(MODULUS.v[0]) * me;
  cd >>= 62;
  ce >>= 62;
  for (int i = 1; i < LIMBS; ++i) {
    cd += static_cast<i128>(t.u) * d.v[i] + static_cast<i128>(t.v) * e.v[i] + static_cast<i128>(MODULUS.v[i]) * md;
    ce += static_cast<i128>(t.q) * d.v[i] + static_cast<i128>(t.r) * e.v[i] + static_cast<i128>(MODULUS.v[i]) * me;
    d.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cd) & M62);
    e.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(ce) & M62);
    cd >>= 62;
    ce >>= 62;
  }
  d.v[LIMBS - 1] = static_cast<std::int64_t>(cd);
  e.v[LIMBS - 1] = static_cast<std::int64_t>(ce);
}

// d in (-2p, p), negated when sign < 0, brought into [0, p) and back to
// 64-bit limbs.
Limbs<6> normalize(Signed62 d, std::int64_t sign) {
  // Add p when negative, then negate as asked, then add p again when still
  // negative; carries are propagated between the steps.
  auto propagate = [](Signed62& x) {
    for (int i = 0; i < LIMBS - 1; ++i) {
      x.v[i + 1] += x.v[i] >> 62;
      x.v[i] &= static_cast<std::int64_t>(M62);
    }
  };
  std::int64_t negative = d.v[LIMBS - 1] >> 63;
  for (int i = 0; i < LIMBS; ++i) d.v[i] += MODULUS.v[i] & negative;
  propagate(d);
  std::int64_t negate = sign >> 63;
  for (int i = 0; i < LIMBS; ++i) d.v[i] = (d.v[i] ^ negate) - negate;
  propagate(d);
  negative = d.v[LIMBS - 1] >> 63;
  for (int i = 0; i < LIMBS; ++i) d.v[i] += MODULUS.v[i] & negative;
  propagate(d);
  Limbs<6> out{};
  for (int i = 0; i < LIMBS; ++i) {
    std::uint64_t value = static_cast<std::uint64_t>(d.v[i]);
    int bit = i * 62;
    int limb = bit / 64;
    int shift = bit % 64;
    if (limb < 6) out[limb] |= value << shift;
    if (shift > 2 && limb + 1 < 6) out[limb + 1] |= value >> (64 - shift);
  }
  return out;
}

// The division steps in batches: all 18 of them, or, for public values,
// until g is zero (13 or 14 for most values): from there on a batch leaves
// f and d as they are (g stays 0, and the transition scales f's row only by
// the 2^62 it divides out).
template <bool VARTIME>
Fp invert(const Fp& a) {
  // The Montgomery limbs are inverted as a plain integer: (a R)^-1 = a^-1 R^-1,
  // and a Montgomery product with R^3 gives a^-1 R.
  Signed62 f = MODULUS;
  Signed62 g = to_signed62(a.m);
  Signed62 d{};
  Signed62 e{};
  e.v[0] = 1;
  std::int64_t delta = 1;
  for (int batch = 0; batch < BATCHES; ++batch) {
    if constexpr (VARTIME) {
      std::int64_t any = 0;
      for (int i = 0; i < LIMBS; ++i) any |= g.v[i];
      if (any == 0) break;
    }
    Transition t;
    std::uint64_t f_low = static_cast<std::uint64_t>(f.v[0]) | (static_cast<std::uint64_t>(f.v[1]) << 62);
    std::uint64_t g_low = static_cast<std::uint64_t>(g.v[0]) | (static_cast<std::uint64_t>(g.v[1]) << 62);
    delta = divsteps_62(delta, f_low, g_low, t);
    update_de(d, e, t);
    update_fg(f, g, t);
  }
  // Now g = 0 and f = +-1 (for a != 0), and d a = f.
  Limbs<6> plain = normalize(d, f.v[LIMBS - 1]);
  return Fp{fp_detail::mont_mul(plain, R3)};
}

}  // namespace

Fp inverse(const Fp& a) { return invert<false>(a); }

Fp inverse_vartime(const Fp& a) { return invert<true>(a); }

}  // namespace qvrx_rs::bls
