#include "qvrx_rs/bls/scalar.hpp"

namespace qvrx_rs::bls {

namespace {

// Subtracts r when x >= r.
Limbs<4> reduce_once(const Limbs<4>& x) {
  Limbs<4> reduced{};
  std::uint64_t borrow = sub_limbs(reduced, x, GROUP_ORDER);
  return select_ct(0 - borrow, x, reduced);
}

}  // namespace

Scalar scalar_reduce_be(const std::uint8_t* bytes, std::size_t length) {
  // Bit by bit from the top: remainder = 2 * remainder + bit, minus r when it
  // reaches r. The remainder stays below r < 2^255, so it fits four limbs.
  Limbs<4> rem{};
  for (std::size_t i = 0; i < length; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      std::uint64_t in = (bytes[i] >> bit) & 1;
      for (int k = 3; k > 0; --k) rem[k] = (rem[k] << 1) | (rem[k - 1] >> 63);
      rem[0] = (rem[0] << 1) | in;
      rem = reduce_once(rem);
    }
  }
  return Scalar{rem};
}

bool scalar_from_be(const std::uint8_t* bytes, Scalar& out) {
  Limbs<4> value = limbs_from_be<4>(bytes);
  if (!less_than_ct(value, GROUP_ORDER)) return false;
  out = Scalar{value};
  return true;
}

void scalar_to_be(const Scalar& s, std::uint8_t* bytes) { limbs_to_be(s.v, bytes); }

Scalar scalar_add(const Scalar& a, const Scalar& b) {
  Limbs<4> sum{};
  add_limbs(sum, a.v, b.v);  // below 2r < 2^256: no carry
  return Scalar{reduce_once(sum)};
}

bool scalar_is_zero(const Scalar& s) { return is_zero_ct(s.v) != 0; }

}  // namespace qvrx_rs::bls
