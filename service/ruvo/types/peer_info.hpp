#pragma once
// The records that name a peer's address:
// - UnresolvedPeerInfo: a host (name or literal address) and a port, as
//   configured, before name resolution;
// - PeerInfo: a resolved peer, a literal IP address and a port;
// - TimestampedPeerInfo: a streamable host, port and timestamp.
// All are values, never changed after construction, and may be shared
// between threads freely.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/ip_address.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::types {

class PeerInfo {
 public:
  // The host is stored as given; the port is checked as a uint16
  // (ruvo::ValueError "Value 65536 does not fit into uint16").
  PeerInfo(const util::IPAddress& host, std::int64_t port);
  // The host text must be a literal address (IPAddress::create's
  // ruvo::ValueError otherwise; it is checked before the port). Host names
  // are not resolved here.
  PeerInfo(std::string_view host, std::int64_t port);
  PeerInfo(const char* host, std::int64_t port) : PeerInfo(std::string_view(host), port) {}

  // The canonical text form of the address (not the text it was made from).
  std::string host() const { return ip_.to_string(); }
  const util::IPAddress& ip() const noexcept { return ip_; }
  qvrx_rs::uint16 port() const noexcept { return port_; }

  // 18 bytes: the IPv4 address as its 6to4 address 2002:a.b.c.d:: (an IPv6
  // address as its 16 bytes), then the port big-endian.
  ruvo::Bytes get_key() const;
  // 01 + the first two octets (IPv4) or 00 + the first four bytes (IPv6).
  ruvo::Bytes get_group() const;

  // Debugging text for log lines: "PeerInfo(_ip=IPv4Address('1.2.3.4'), _port=8444)".
  std::string repr() const;

  friend bool operator==(const PeerInfo& a, const PeerInfo& b) noexcept {
    return a.ip_ == b.ip_ && a.port_ == b.port_;
  }
  std::size_t hash() const noexcept;

 private:
  util::IPAddress ip_;
  qvrx_rs::uint16 port_;
};

// A host as configured: compared and hashed by both fields; nothing checked.
struct UnresolvedPeerInfo {
  std::string host;
  qvrx_rs::uint16 port;

  friend bool operator==(const UnresolvedPeerInfo&, const UnresolvedPeerInfo&) = default;
};

struct TimestampedPeerInfo {
  std::string host;
  qvrx_rs::uint16 port;
  qvrx_rs::uint64 timestamp;
};
RUVO_STREAMABLE(TimestampedPeerInfo, host, port, timestamp)

}  // namespace ruvo::types

template <>
struct std::hash<ruvo::types::PeerInfo> {
  std::size_t operator()(const ruvo::types::PeerInfo& p) const noexcept { return p.hash(); }
};

template <>
struct std::hash<ruvo::types::UnresolvedPeerInfo> {
  std::size_t operator()(const ruvo::types::UnresolvedPeerInfo& p) const noexcept {
    return std::hash<std::string>{}(p.host) * 31 + std::hash<qvrx_rs::uint16>{}(p.port);
  }
};
