#pragma once
// Host resolution and address checks: turn a host text into one IP address,
// decide whether a peer's host counts as local, lies in a set of networks or
// is trusted, and pick the port of a listener that was asked for port 0.
//
// Everything here is stateless. resolve suspends its caller on the caller's
// event loop; the other functions return at once and may run on any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/ip_address.hpp"
#include "ruvo/util/ip_network.hpp"

namespace ruvo::util {

// One entry of a name look-up's answer, in the look-up's order.
struct ResolvedEntry {
  enum class Family { v4, v6, other };
  Family family;
  std::string address;  // numeric address text
};

// The choice among look-up entries: the first address of the preferred
// family (IPv4 unless `prefer_ipv6`), else the first of the other family.
// Each entry's text is parsed before its family is looked at (a bad text:
// the parse's ruvo::ValueError); other families are dropped. No usable
// entry: ruvo::ValueError "failed to resolve <host> into an IP address".
IPAddress select_resolved_address(std::string_view host, std::span<const ResolvedEntry> entries,
                                  bool prefer_ipv6 = false);

// A literal address text comes back at once, without a look-up. Otherwise
// the event loop's resolver is asked for the host with no family, type or
// flag restriction and the answer goes through select_resolved_address.
// Look-up failures reach the caller as boost::system::system_error.
boost::asio::awaitable<IPAddress> resolve(std::string host, bool prefer_ipv6 = false);

// True exactly for "127.0.0.1", "localhost", "::1" and "0:0:0:0:0:0:0:1"
// (whole texts, case-sensitive; the text is neither parsed nor looked up).
bool is_localhost(std::string_view peer_host);

// The one text under which a host is keyed in ban tables: an address in its
// canonical form, an IPv4-mapped IPv6 address as its IPv4 address; a text
// that is no address stays as it is.
std::string canonical_host(std::string_view host);

// True when `peer_host` is a literal address inside one of `networks`; false
// for a host name or an empty list.
bool is_in_network(std::string_view peer_host, std::span<const IPNetwork> networks);

// True when `peer_host` is a literal address inside one of the networks
// written in `trusted_cidrs`, parsed strictly in order until one matches: a
// malformed text reached before a match throws ruvo::ValueError. A host that
// is no literal address: false.
bool is_trusted_cidr(std::string_view peer_host, const std::vector<std::string>& trusted_cidrs);

// True when (unless `testing`) the host is local, or the node id's 64
// lower-case hex digits are one of `trusted_peer_ids` (the keys of the
// trusted-peer table), or is_trusted_cidr holds; tried in that order.
bool is_trusted_peer(std::string_view host, const qvrx_rs::bytes32& node_id,
                     const std::unordered_set<std::string>& trusted_peer_ids,
                     const std::vector<std::string>& trusted_cidrs, bool testing = false);

// The socket address of one listening socket: numeric host text and port.
struct ListeningAddress {
  std::string host;
  std::uint16_t port = 0;
};

// The port of the first address of the preferred family (IPv6 when
// `prefer_ipv6`), else the first address's port. An address text that does
// not parse: ruvo::ValueError; an empty list: ruvo::ValueError.
qvrx_rs::uint16 select_port(bool prefer_ipv6, std::span<const ListeningAddress> addresses);

}  // namespace ruvo::util
