#pragma once
// IPNetwork: an IPv4 or IPv6 network in prefix form (network address and
// prefix length), the kind of value that trusted-network settings name.
// Immutable; may be shared between threads freely.

#include <string>
#include <string_view>

#include "ruvo/util/ip_address.hpp"

namespace ruvo::util {

class IPNetwork {
 public:
  // Parses "<address>/<prefix length>" or a bare address (a network of one
  // address). With `strict` a network address with bits set beyond the
  // prefix fails with ruvo::ValueError "<text> has host bits set"; without
  // it those bits are cleared. Anything else that is no network:
  // ruvo::ValueError "'<text>' does not appear to be an IPv4 or IPv6 network".
  static IPNetwork create(std::string_view text, bool strict = true);

  const IPAddress& network_address() const noexcept { return address_; }
  int prefixlen() const noexcept { return prefix_; }
  bool is_v4() const noexcept { return address_.is_v4(); }
  bool is_v6() const noexcept { return address_.is_v6(); }

  // True when `address` has this network's family and its first prefixlen
  // bits equal the network address's.
  bool contains(const IPAddress& address) const noexcept;

  // "10.0.0.0/8".
  std::string to_string() const;

  friend bool operator==(const IPNetwork&, const IPNetwork&) noexcept = default;

 private:
  IPNetwork(IPAddress address, int prefix) : address_(address), prefix_(prefix) {}

  IPAddress address_;
  int prefix_;
};

}  // namespace ruvo::util
