#pragma once
// Scalars: integers modulo the group order r of G1 and G2, held canonically
// (< r) in four little-endian limbs. Private keys and derivation tweaks are
// scalars; every operation here takes the same time for every value.

#include <cstddef>
#include <cstdint>

#include "qvrx_rs/bls/limbs.hpp"

namespace qvrx_rs::bls {

inline constexpr Limbs<4> GROUP_ORDER =
    limbs_from_hex<4>("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");

struct Scalar {
  Limbs<4> v{};  // < r

  friend constexpr bool operator==(const Scalar& a, const Scalar& b) {
    std::uint64_t diff = 0;
    for (int i = 0; i < 4; ++i) diff |= a.v[i] ^ b.v[i];
    return diff == 0;
  }
};

// A big-endian integer of any length, reduced mod r.
Scalar scalar_reduce_be(const std::uint8_t* bytes, std::size_t length);

// 32 big-endian bytes; false when the value is not below r.
bool scalar_from_be(const std::uint8_t* bytes, Scalar& out);

void scalar_to_be(const Scalar& s, std::uint8_t* bytes);

// (a + b) mod r.
Scalar scalar_add(const Scalar& a, const Scalar& b);

bool scalar_is_zero(const Scalar& s);

}  // namespace qvrx_rs::bls
