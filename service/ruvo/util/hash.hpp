#pragma once
// The system's standard hash: SHA-256 over a value's bytes, as a bytes32.
// Stateless and thread-safe. (Records hash through get_hash in streamable.hpp,
// which also adds a std_hash overload for them.)

#include <concepts>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_bytes.hpp"

namespace ruvo::util {

// SHA-256 of the bytes (a plain or sized byte string converts to the view).
qvrx_rs::bytes32 std_hash(ruvo::ByteView b);

// The flag only skips the byte conversion; for a byte string both settings
// give the same digest.
inline qvrx_rs::bytes32 std_hash(ruvo::ByteView b, bool /*skip_bytes_conversion*/) { return std_hash(b); }

// Any other value with a byte form (sized integers, native keys): the hash of
// that form.
template <class T>
  requires(!std::convertible_to<const T&, ruvo::ByteView>) && requires(const T& t) {
    { t.to_bytes() } -> std::convertible_to<ruvo::Bytes>;
  }
qvrx_rs::bytes32 std_hash(const T& value) {
  const ruvo::Bytes bytes = value.to_bytes();
  return std_hash(ruvo::ByteView(bytes));
}

}  // namespace ruvo::util
