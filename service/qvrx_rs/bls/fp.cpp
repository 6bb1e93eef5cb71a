/*
 * Converts field elements to and from bytes and answers questions about squares and signs. Square
 * roots and the quadratic character share one fixed exponentiation and differ only in how they
 * check its result. Range and sign tests work on canonical limbs, while the arithmetic stays in
 * Montgomery form.
 */
#include "qvrx_rs/bls/fp.hpp"

namespace qvrx_rs::bls {

namespace {

using fp_detail::P;

// p ends in hex digit b, so p mod 4 is 3 and both shifts drop only zero bits.
constexpr Limbs<6> P_MINUS_3_OVER_4 = shift_right(sub_small(P, 3), 2);
constexpr Limbs<6> P_MINUS_1_OVER_2 = shift_right(sub_small(P, 1), 1);
// 2^256 in Montgomery form: the weight of a 32-byte chunk.
constexpr Fp TWO_POW_256 = Fp::from_canonical(Limbs<6>{0, 0, 0, 0, 1, 0});

}  // namespace

bool Fp::from_bytes_be(const std::uint8_t* bytes, Fp& out) {
  Limbs<6> x = limbs_from_be<6>(bytes);
  if (!less_than_ct(x, P)) return false;
  out = from_canonical(x);
  return true;
}

void Fp::to_bytes_be(std::uint8_t* bytes) const { limbs_to_be(to_canonical(), bytes); }

Fp pow_p_minus_3_over_4(const Fp& a) { return pow(a, P_MINUS_3_OVER_4); }

void pow_p_minus_3_over_4_two(const Fp& a, const Fp& b, Fp& a_out, Fp& b_out) {
  const Fp base[2] = {a, b};
  Fp out[2];
  pow_lanes(base, P_MINUS_3_OVER_4, out);
  a_out = out[0];
  b_out = out[1];
}

bool sqrt_vartime(const Fp& a, Fp& out) {
  Fp root = a * pow_p_minus_3_over_4(a);
  if (!(square(root) == a)) return false;
  out = root;
  return true;
}

bool is_square(const Fp& a) {
  Fp t = pow_p_minus_3_over_4(a);
  // Zero needs its own test, since t is then 0 and the product can't be one.
  return a.is_zero() || square(t) * a == Fp::one();
}

bool is_lexicographically_largest(const Fp& a) { return less_than_ct(P_MINUS_1_OVER_2, a.to_canonical()) != 0; }

Fp fp_from_be_bytes_mod_p(const std::uint8_t* bytes, std::size_t length) {
  // Horner over 32-byte chunks (each below p), the first chunk holding the
  // leading length % 32 bytes.
  Fp acc = Fp::zero();
  // For 48 bytes the chunks are 16 and then 32 bytes; empty input skips the loop and gives zero.
  std::size_t first = length % 32 == 0 ? 32 : length % 32;
  std::size_t pos = 0;
  bool started = false;
  while (pos < length) {
    std::size_t take = started ? 32 : first;
    std::uint8_t chunk[32] = {};
    for (std::size_t i = 0; i < take; ++i) chunk[32 - take + i] = bytes[pos + i];
    Limbs<4> value = limbs_from_be<4>(chunk);
    Fp part = Fp::from_canonical(Limbs<6>{value[0], value[1], value[2], value[3], 0, 0});
    acc = started ? acc * TWO_POW_256 + part : part;
    started = true;
    pos += take;
  }
  return acc;
}

}  // namespace qvrx_rs::bls
