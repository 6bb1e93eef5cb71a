#pragma once
// IPAddress: one literal IPv4 or IPv6 address, made from its text form and
// never changed afterwards. The family is part of the value: 1.2.3.4 and its
// IPv4-mapped form ::ffff:1.2.3.4 are different values. Equality and hashing
// go by family and address; there is no ordering.
//
// Values are immutable and may be shared between threads freely.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace ruvo::util {

class IPAddress {
 public:
  // Parses an IPv4 dotted-decimal text or an IPv6 text (RFC 4291 forms,
  // embedded dotted IPv4 tail allowed; no zone index). Anything else, a host
  // name or the empty text included: ruvo::ValueError
  // "'<ip>' does not appear to be an IPv4 or IPv6 address".
  static IPAddress create(std::string_view ip);

  // From packed network-order bytes: 4 bytes give an IPv4 address, 16 an IPv6
  // one; any other length: ruvo::ValueError.
  static IPAddress from_packed(ruvo::ByteView packed);

  bool is_v4() const noexcept { return !v6_; }
  bool is_v6() const noexcept { return v6_; }
  int version() const noexcept { return v6_ ? 6 : 4; }

  // Network byte order: 4 bytes (IPv4) or 16 bytes (IPv6).
  ruvo::Bytes packed() const;
  ruvo::ByteView packed_view() const noexcept { return ruvo::ByteView(bytes_.data(), v6_ ? 16 : 4); }

  // The packed bytes read big-endian: below 2^32 for IPv4, 2^128 for IPv6.
  unsigned __int128 to_integer() const noexcept;

  // Canonical text: dotted decimal; IPv6 in lower-case groups without
  // leading zeros, the first longest run of two or more zero groups written
  // as "::" (RFC 5952), an IPv4-mapped address with its dotted tail.
  std::string to_string() const;

  // Debugging text: "IPv4Address('127.0.0.1')" / "IPv6Address('::1')".
  std::string repr() const;

  // True inside a block that the IANA special-purpose registries mark as not
  // globally reachable (private use, loopback, link-local, documentation,
  // ...). An IPv4-mapped IPv6 address answers as its IPv4 address.
  bool is_private() const noexcept;

  friend bool operator==(const IPAddress& a, const IPAddress& b) noexcept {
    return a.v6_ == b.v6_ && a.bytes_ == b.bytes_;
  }

  std::size_t hash() const noexcept;

 private:
  IPAddress(bool v6, const std::array<std::uint8_t, 16>& bytes) noexcept : v6_(v6), bytes_(bytes) {}

  bool v6_ = false;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ruvo::util

template <>
struct std::hash<ruvo::util::IPAddress> {
  std::size_t operator()(const ruvo::util::IPAddress& a) const noexcept { return a.hash(); }
};
