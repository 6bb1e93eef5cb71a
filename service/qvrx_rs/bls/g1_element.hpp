#pragma once
// G1Element: a point of the BLS12-381 group G1, the public key type.
//
// Binary form: the 48-byte compressed encoding of the ZCash/IETF format (x
// big-endian with the flags compressed 0x80, infinity 0x40, sign 0x20 in the
// first byte). JSON form: "0x" followed by the 96 lower-case hex digits, the
// same digits log lines show. A default-constructed element is the identity
// (the start of a sum). Values are immutable, compare and hash by the point
// they stand for, and may be shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_point.hpp"

namespace qvrx_rs {

class G1Element {
 public:
  static constexpr std::size_t SIZE = 48;

  // The identity.
  G1Element() = default;
  explicit G1Element(const bls::G1Point& point) : point_(point) {}

  // Reads the binary form. ruvo::ValueError, with a text saying why, for a
  // length other than 48, wrong flag bits, x not below p, an x with no
  // point, or a point outside the prime-order subgroup.
  static G1Element from_bytes(ruvo::ByteView bytes);
  // The same without the subgroup check, for bytes that this system wrote
  // itself (points off the subgroup are accepted); never for outside input.
  static G1Element from_bytes_unchecked(ruvo::ByteView bytes);
  // Reads the JSON form (hex digits, "0x" optional); errors as from_bytes.
  static G1Element from_json_text(std::string_view text);

  static G1Element generator();

  std::array<std::uint8_t, SIZE> to_bytes() const;
  std::string hex() const;
  std::string to_json_text() const;

  // The first four bytes of SHA-256 of the binary form, big-endian.
  std::uint32_t get_fingerprint() const;

  bool is_identity() const { return point_.is_identity(); }

  G1Element operator+(const G1Element& other) const;
  G1Element& operator+=(const G1Element& other);
  // The inverse in the group: a + (-a) is the identity.
  G1Element operator-() const;

  friend bool operator==(const G1Element& a, const G1Element& b);

  const bls::G1Point& point() const { return point_; }

 private:
  bls::G1Point point_{};
};

}  // namespace qvrx_rs

template <>
struct std::hash<qvrx_rs::G1Element> {
  std::size_t operator()(const qvrx_rs::G1Element& element) const noexcept;
};
