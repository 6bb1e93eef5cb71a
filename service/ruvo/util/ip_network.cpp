/*
 * Parses network texts into a masked address and a prefix length, and tests whether addresses
 * belong to them. IPNetwork::create splits at the slash, checks both halves, clears the host bits
 * and stores the result, so contains can compare leading bits directly.
 */
#include "ruvo/util/ip_network.hpp"

#include "base/error_kinds.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::util {

namespace {

// Both views must hold enough bytes for `bits`. With 33 bits, four bytes are compared whole and
// the fifth under mask 0x80; with 0 bits nothing is read and the result is true.
bool prefix_equal(ruvo::ByteView a, ruvo::ByteView b, int bits) noexcept {
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

IPNetwork IPNetwork::create(std::string_view text, bool strict) {
  const auto not_a_network = [&] {
    return ruvo::ValueError(quoted_form(std::string(text)) + " does not appear to be an IPv4 or IPv6 network");
  };
  const std::size_t slash = text.find('/');
  // Without a slash, `slash` is npos and substr returns the whole text, leaving the prefix at its
  // maximum.
  const std::string_view address_text = text.substr(0, slash);
  IPAddress address = [&] {
    try {
      return IPAddress::create(address_text);
    } catch (const ruvo::ValueError&) {
      throw not_a_network();
    }
  }();
  const int max_prefix = address.is_v4() ? 32 : 128;
  int prefix = max_prefix;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits means at most 999, so the sum below can't overflow an int.
    if (digits.empty() || digits.size() > 3) throw not_a_network();
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') throw not_a_network();
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > max_prefix) throw not_a_network();
  }
  // The network address with the host bits cleared.
  ruvo::Bytes masked = address.packed();
  for (std::size_t i = 0; i < masked.size(); ++i) {
    const int bits = prefix - static_cast<int>(i) * 8;
    // For a /12 the masks are 0xff, 0xf0, 0, 0: the second byte has 12 - 8 = 4 network bits left.
    const std::uint8_t mask = bits >= 8 ? 0xff : (bits <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - bits)));
    masked[i] &= mask;
  }
  IPAddress network = IPAddress::from_packed(masked);
  if (strict && !(network == address)) throw ruvo::ValueError(std::string(text) + " has host bits set");
  return IPNetwork(network, prefix);
}

bool IPNetwork::contains(const IPAddress& address) const noexcept {
  // The families must match first, since a 4-byte view compared under a long IPv6 prefix would be
  // read past its end.
  if (address.is_v4() != address_.is_v4()) return false;
  return prefix_equal(address.packed_view(), address_.packed_view(), prefix_);
}

std::string IPNetwork::to_string() const { return address_.to_string() + "/" + std::to_string(prefix_); }

}  // namespace ruvo::util
