#pragma once
// G2Element: a point of the BLS12-381 group G2, the signature type.
//
// Binary form: the 96-byte compressed encoding of the ZCash/IETF format (x.c1
// then x.c0, each big-endian, with the flags compressed 0x80, infinity 0x40,
// sign 0x20 in the first byte). JSON form: "0x" followed by the 192
// lower-case hex digits. A default-constructed element is the identity (the
// start of a sum of signatures). Values are immutable, compare and hash by the
// point they stand for, and may be shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g2_point.hpp"

namespace qvrx_rs {

class G2Element {
 public:
  static constexpr std::size_t SIZE = 96;

  // The identity.
  G2Element() = default;
  explicit G2Element(const bls::G2Point& point) : point_(point) {}

  // Reads the binary form. ruvo::ValueError, with a text saying why, for a
  // length other than 96, wrong flag bits, a coordinate not below p, an x with no
  // point, or a point outside the prime-order subgroup.
  static G2Element from_bytes(ruvo::ByteView bytes);
  // The same without the subgroup check, for bytes that this system wrote
  // itself (points off the subgroup are accepted); never for outside input.
  static G2Element from_bytes_unchecked(ruvo::ByteView bytes);
  // Reads the JSON form (hex digits, "0x" optional); errors as from_bytes.
  static G2Element from_json_text(std::string_view text);

  static G2Element generator();

  std::array<std::uint8_t, SIZE> to_bytes() const;
  std::string hex() const;
  std::string to_json_text() const;

  bool is_identity() const { return point_.is_identity(); }

  G2Element operator+(const G2Element& other) const;
  G2Element& operator+=(const G2Element& other);
  // The inverse in the group: a + (-a) is the identity.
  G2Element operator-() const;

  friend bool operator==(const G2Element& a, const G2Element& b);

  const bls::G2Point& point() const { return point_; }

 private:
  bls::G2Point point_{};
};

}  // namespace qvrx_rs

template <>
struct std::hash<qvrx_rs::G2Element> {
  std::size_t operator()(const qvrx_rs::G2Element& element) const noexcept;
};
