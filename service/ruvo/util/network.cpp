/*
 * Turns host texts into addresses and decides how a peer's host is to be treated, keeping no state
 * between calls. Several functions first try the text as a literal address and read
 * ruvo::ValueError as "this is a name"; select_resolved_address and select_port let that error
 * through to the caller. resolve feeds the look-up's answer to select_resolved_address, and
 * is_trusted_peer combines is_localhost, the id set and is_trusted_cidr.
 */
#include "ruvo/util/network.hpp"

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_kinds.hpp"

namespace ruvo::util {

IPAddress select_resolved_address(std::string_view host, std::span<const ResolvedEntry> entries,
                                  bool prefer_ipv6) {
  std::vector<IPAddress> ips_v4;
  std::vector<IPAddress> ips_v6;
  for (const ResolvedEntry& entry : entries) {
    IPAddress ip = IPAddress::create(entry.address);
    if (entry.family == ResolvedEntry::Family::v4)
      ips_v4.push_back(ip);
    else if (entry.family == ResolvedEntry::Family::v6)
      ips_v6.push_back(ip);
  }
  // The preference ranks the families and excludes neither: with IPv6 entries alone and
  // prefer_ipv6 false, preferred is empty and the first IPv6 address is returned.
  const auto& preferred = prefer_ipv6 ? ips_v6 : ips_v4;
  const auto& alternative = prefer_ipv6 ? ips_v4 : ips_v6;
  if (!preferred.empty()) return preferred.front();
  if (!alternative.empty()) return alternative.front();
  throw ruvo::ValueError("failed to resolve " + std::string(host) + " into an IP address");
}

// The host is taken by value so that the coroutine owns the text while it is suspended; a view
// could outlive the caller's string.
boost::asio::awaitable<IPAddress> resolve(std::string host, bool prefer_ipv6) {
  try {
    co_return IPAddress::create(host);
  } catch (const ruvo::ValueError&) {
    // Not a literal address: look the name up.
  }
  namespace ip = boost::asio::ip;
  ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  // No flags: address_configured would hide ::1 on hosts without IPv6 routes.
  const ip::tcp::resolver::results_type results =
      co_await resolver.async_resolve(host, "", ip::resolver_base::flags(), boost::asio::use_awaitable);
  std::vector<ResolvedEntry> entries;
  entries.reserve(results.size());
  for (const auto& result : results) {
    const ip::address address = result.endpoint().address();
    ResolvedEntry entry;
    // An asio address is either IPv4 or IPv6, so Family::other does not arise on this path.
    entry.family = address.is_v4() ? ResolvedEntry::Family::v4 : ResolvedEntry::Family::v6;
    // A zone index is not part of the literal form that IPAddress takes.
    entry.address = address.is_v6() ? ip::address_v6(address.to_v6().to_bytes()).to_string() : address.to_string();
    entries.push_back(std::move(entry));
  }
  co_return select_resolved_address(host, entries, prefer_ipv6);
}

bool is_localhost(std::string_view peer_host) {
  static constexpr std::array<std::string_view, 4> kLocal = {"127.0.0.1", "localhost", "::1", "0:0:0:0:0:0:0:1"};
  for (std::string_view local : kLocal)
    if (peer_host == local) return true;
  return false;
}

std::string canonical_host(std::string_view host) {
  try {
    const IPAddress ip = IPAddress::create(host);
    const ruvo::ByteView b = ip.packed_view();
    if (ip.is_v6()) {
      bool mapped = b[10] == 0xff && b[11] == 0xff;
      for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
      if (mapped) return IPAddress::from_packed(b.subspan(12, 4)).to_string();
    }
    return ip.to_string();
  } catch (const ruvo::ValueError&) {
    return std::string(host);
  }
}

bool is_in_network(std::string_view peer_host, std::span<const IPNetwork> networks) {
  try {
    const IPAddress ip = IPAddress::create(peer_host);
    for (const IPNetwork& network : networks)
      if (network.contains(ip)) return true;
  } catch (const ruvo::ValueError&) {
  }
  return false;
}

bool is_trusted_cidr(std::string_view peer_host, const std::vector<std::string>& trusted_cidrs) {
  // The host is parsed in a try block of its own, so that a ValueError from a malformed network in
  // the loop below reaches the caller and is not taken for a host name.
  std::optional<IPAddress> ip;
  try {
    ip = IPAddress::create(peer_host);
  } catch (const ruvo::ValueError&) {
    return false;
  }
  for (const std::string& cidr : trusted_cidrs)
    if (IPNetwork::create(cidr, true).contains(*ip)) return true;
  return false;
}

bool is_trusted_peer(std::string_view host, const qvrx_rs::bytes32& node_id,
                     const std::unordered_set<std::string>& trusted_peer_ids,
                     const std::vector<std::string>& trusted_cidrs, bool testing) {
  // testing switches off this rule alone; a loopback host can still be accepted by its id or by a
  // listed network. A match here or on the id returns before any network text is parsed, so a
  // malformed one goes unnoticed then.
  if (!testing && is_localhost(host)) return true;
  if (trusted_peer_ids.count(node_id.hex()) != 0) return true;
  return is_trusted_cidr(host, trusted_cidrs);
}

qvrx_rs::uint16 select_port(bool prefer_ipv6, std::span<const ListeningAddress> addresses) {
  for (const ListeningAddress& address : addresses) {
    const IPAddress ip = IPAddress::create(address.host);
    // One comparison serves both families: with prefer_ipv6 false it accepts the first address
    // that is not IPv6.
    if (ip.is_v6() == prefer_ipv6) return qvrx_rs::uint16(address.port);
  }
  // An empty list skips the loop and has to be stopped here, before front() is called on it.
  if (addresses.empty()) throw ruvo::ValueError("no listening address to take a port from");
  return qvrx_rs::uint16(addresses.front().port);
}

}  // namespace ruvo::util
