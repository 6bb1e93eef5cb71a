#pragma once
// PrivateKey: a BLS12-381 secret key, a scalar below the group order r.
//
// Binary form: the scalar as 32 big-endian bytes; JSON form: "0x" and its 64
// hex digits (both carry the secret: callers decide where they may go). The
// scalar is wiped when a key is destroyed. Values are immutable and may be
// shared between threads; operations on the secret take the same time for
// every key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/scalar.hpp"

namespace qvrx_rs {

class PrivateKey {
 public:
  static constexpr std::size_t SIZE = 32;

  // The zero key (its public key is the identity).
  PrivateKey() = default;
  explicit PrivateKey(const bls::Scalar& scalar) : scalar_(scalar) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  // 32 big-endian bytes of a value below r (zero allowed); ruvo::ValueError
  // for another length or a value of r or more.
  static PrivateKey from_bytes(ruvo::ByteView bytes);
  // Reads the JSON form (hex digits, "0x" optional); errors as from_bytes.
  static PrivateKey from_json_text(std::string_view text);

  std::array<std::uint8_t, SIZE> to_bytes() const;
  std::string to_json_text() const;

  // The public key: the generator times the scalar.
  G1Element get_g1() const;

  // Compares in constant time.
  friend bool operator==(const PrivateKey& a, const PrivateKey& b) { return a.scalar_ == b.scalar_; }

  const bls::Scalar& scalar() const { return scalar_; }

 private:
  bls::Scalar scalar_{};
};

}  // namespace qvrx_rs

template <>
struct std::hash<qvrx_rs::PrivateKey> {
  std::size_t operator()(const qvrx_rs::PrivateKey& key) const noexcept;
};
