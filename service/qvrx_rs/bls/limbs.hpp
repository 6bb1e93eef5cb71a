#pragma once
// Fixed-width unsigned integers as little-endian arrays of 64-bit limbs: the
// raw material of the field and scalar types. Everything here is constexpr so
// that curve constants can be written in hexadecimal and converted at compile
// time. Functions whose name ends in _ct take the same time for every value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvrx_rs::bls {

using u128 = unsigned __int128;

template <std::size_t N>
using Limbs = std::array<std::uint64_t, N>;

// Parses big-endian hexadecimal (an optional "0x", no other characters) into
// N limbs. Compile-time use only: a bad digit or an overlong text stops the
// constant evaluation.
template <std::size_t N>
consteval Limbs<N> limbs_from_hex(std::string_view hex) {
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  Limbs<N> out{};
  std::size_t bit = 0;
  for (std::size_t i = hex.size(); i-- > 0;) {
    char c = hex[i];
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      throw "bad hex digit";
    }
    if (digit != 0) {
      if (bit / 64 >= N) throw "hex constant too long";
      out[bit / 64] |= digit << (bit % 64);
    }
    bit += 4;
  }
  return out;
}

// out = a + b; returns the carry.
template <std::size_t N>
constexpr std::uint64_t add_limbs(Limbs<N>& out, const Limbs<N>& a, const Limbs<N>& b) {
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < N; ++i) {
    u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    out[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  return carry;
}

// out = a - b; returns the borrow (1 when a < b).
template <std::size_t N>
constexpr std::uint64_t sub_limbs(Limbs<N>& out, const Limbs<N>& a, const Limbs<N>& b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < N; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// 1 when a < b, else 0, without branches.
template <std::size_t N>
constexpr std::uint64_t less_than_ct(const Limbs<N>& a, const Limbs<N>& b) {
  Limbs<N> scratch{};
  return sub_limbs(scratch, a, b);
}

// All ones when a == b, else zero, without branches.
constexpr std::uint64_t equal_mask_ct(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t diff = a ^ b;
  return ((diff | (0 - diff)) >> 63) - 1;
}

template <std::size_t N>
constexpr std::uint64_t is_zero_ct(const Limbs<N>& a) {
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < N; ++i) acc |= a[i];
  // 1 when acc == 0.
  return ((acc | (0 - acc)) >> 63) ^ 1;
}

// mask is all ones or all zeros: picks a when set, b otherwise.
template <std::size_t N>
constexpr Limbs<N> select_ct(std::uint64_t mask, const Limbs<N>& a, const Limbs<N>& b) {
  Limbs<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (a[i] & mask) | (b[i] & ~mask);
  return out;
}

template <std::size_t N>
constexpr Limbs<N> shift_right(const Limbs<N>& a, unsigned bits) {
  Limbs<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = a[i] >> bits;
    if (bits != 0 && i + 1 < N) out[i] |= a[i + 1] << (64 - bits);
  }
  return out;
}

template <std::size_t N>
constexpr Limbs<N> add_small(const Limbs<N>& a, std::uint64_t value) {
  Limbs<N> b{};
  b[0] = value;
  Limbs<N> out{};
  add_limbs(out, a, b);
  return out;
}

template <std::size_t N>
constexpr Limbs<N> sub_small(const Limbs<N>& a, std::uint64_t value) {
  Limbs<N> b{};
  b[0] = value;
  Limbs<N> out{};
  sub_limbs(out, a, b);
  return out;
}

template <std::size_t N>
constexpr bool bit_at(const Limbs<N>& a, std::size_t index) {
  return ((a[index / 64] >> (index % 64)) & 1) != 0;
}

// Index of the highest set bit plus one (0 for zero).
template <std::size_t N>
constexpr std::size_t bit_length(const Limbs<N>& a) {
  for (std::size_t i = N; i-- > 0;) {
    if (a[i] != 0) {
      std::size_t bits = 64;
      while (((a[i] >> (bits - 1)) & 1) == 0) --bits;
      return i * 64 + bits;
    }
  }
  return 0;
}

// Reads 8*N big-endian bytes.
template <std::size_t N>
constexpr Limbs<N> limbs_from_be(const std::uint8_t* bytes) {
  Limbs<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    std::uint64_t limb = 0;
    for (std::size_t j = 0; j < 8; ++j) limb = (limb << 8) | bytes[(N - 1 - i) * 8 + j];
    out[i] = limb;
  }
  return out;
}

// Writes 8*N big-endian bytes.
template <std::size_t N>
constexpr void limbs_to_be(const Limbs<N>& a, std::uint8_t* bytes) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      bytes[(N - 1 - i) * 8 + j] = static_cast<std::uint8_t>(a[i] >> (56 - 8 * j));
    }
  }
}

}  // namespace qvrx_rs::bls
