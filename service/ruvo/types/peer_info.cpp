/*
 * Builds peers from an address and a port, and derives their byte keys, group prefixes, log text
 * and hashes.
 */
#include "ruvo/types/peer_info.hpp"

namespace ruvo::types {

PeerInfo::PeerInfo(const util::IPAddress& host, std::int64_t port) : ip_(host), port_(port) {}

// ip_ is declared before port_, so a bad host is reported before a bad port.
PeerInfo::PeerInfo(std::string_view host, std::int64_t port)
    : ip_(util::IPAddress::create(host)), port_(port) {}

ruvo::Bytes PeerInfo::get_key() const {
  ruvo::Bytes key;
  key.reserve(18);
  if (ip_.is_v4()) {
    // 2002:: | (v4 << 80): 20 02, the four octets, ten zero bytes.
    key = {0x20, 0x02};
    const ruvo::ByteView v4 = ip_.packed_view();
    key.insert(key.end(), v4.begin(), v4.end());
    // Pads the six bytes to 16, which puts the port at offset 16 for IPv4 and IPv6 alike.
    key.resize(16, 0);
  } else {
    key = ip_.packed();
  }
  // High byte first: 8444 gives 20 fc.
  key.push_back(static_cast<std::uint8_t>(port_.value() / 256));
  key.push_back(static_cast<std::uint8_t>(port_.value() & 255));
  return key;
}

ruvo::Bytes PeerInfo::get_group() const {
  const ruvo::ByteView b = ip_.packed_view();
  if (ip_.is_v4()) return ruvo::Bytes{0x01, b[0], b[1]};
  return ruvo::Bytes{0x00, b[0], b[1], b[2], b[3]};
}

std::string PeerInfo::repr() const {
  return "PeerInfo(_ip=" + ip_.repr() + ", _port=" + qvrx_rs::to_string(port_) + ")";
}

std::size_t PeerInfo::hash() const noexcept {
  return ip_.hash() * 1000003u ^ std::hash<qvrx_rs::uint16>{}(port_);
}

}  // namespace ruvo::types
