#include "qvrx_rs/bls/scalar.hpp"

#include <algorithm>

#include "qvrx_rs/bls/sha256.hpp"

namespace qvrx_rs::bls {

namespace {

// Subtracts r when x >= r.
constexpr Limbs<4> reduce_once(const Limbs<4>& x) {
  Limbs<4> reduced{};
  std::uint64_t borrow = sub_limbs(reduced, x, GROUP_ORDER);
  return select_ct(0 - borrow, x, reduced);
}

// -r^-1 mod 2^64, by Newton's iteration (each step doubles the good bits).
constexpr std::uint64_t montgomery_factor() {
  std::uint64_t inverse = 1;
  for (int i = 0; i < 6; ++i) inverse *= 2 - GROUP_ORDER[0] * inverse;
  return 0 - inverse;
}

// R^2 mod r for R = 2^256, by doubling.
constexpr Limbs<4> montgomery_r_squared() {
  Limbs<4> value{1, 0, 0, 0};
  for (int i = 0; i < 512; ++i) {
    Limbs<4> doubled{};
    add_limbs(doubled, value, value);  // below 2r < 2^256: no carry
    value = reduce_once(doubled);
  }
  return value;
}

constexpr std::uint64_t MONTGOMERY_FACTOR = montgomery_factor();
constexpr Limbs<4> R_SQUARED = montgomery_r_squared();

// a * b / 2^256 mod r for a, b < r.
Limbs<4> montgomery_mul(const Limbs<4>& a, const Limbs<4>& b) {
  std::uint64_t t[9] = {};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 p = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    t[i + 4] = carry;
  }
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t m = t[i] * MONTGOMERY_FACTOR;
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 p = static_cast<u128>(m) * GROUP_ORDER[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    for (int k = i + 4; k < 9; ++k) {
      u128 s = static_cast<u128>(t[k]) + carry;
      t[k] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
  }
  // The result is below 2r < 2^256: t[8] is zero and one subtraction suffices.
  return reduce_once(Limbs<4>{t[4], t[5], t[6], t[7]});
}

}  // namespace

Scalar scalar_reduce_be(const std::uint8_t* bytes, std::size_t length) {
  // Horner's rule in base 2^256 from the top: acc = acc * 2^256 + chunk, the
  // product as one Montgomery multiplication by R^2. A chunk is below
  // 2^256 < 3r, so two subtractions bring it below r.
  Limbs<4> acc{};
  std::uint8_t chunk_bytes[32];
  for (std::size_t at = 0; at < length;) {
    const std::size_t take = at == 0 && length % 32 != 0 ? length % 32 : 32;
    std::fill(std::begin(chunk_bytes), std::end(chunk_bytes), std::uint8_t{0});
    std::copy(bytes + at, bytes + at + take, chunk_bytes + (32 - take));
    const Limbs<4> chunk = reduce_once(reduce_once(limbs_from_be<4>(chunk_bytes)));
    Limbs<4> sum{};
    add_limbs(sum, montgomery_mul(acc, R_SQUARED), chunk);  // below 2r: no carry
    acc = reduce_once(sum);
    at += take;
  }
  secure_wipe(chunk_bytes, sizeof chunk_bytes);
  return Scalar{acc};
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
