/*
 * Parses, prints and classifies IP addresses held as 16 raw bytes plus a family flag. Both
 * factories start from zeroed bytes and end in the private constructor; the other methods read
 * that state without changing it. An IPv4 address sits in the first four bytes, while an
 * IPv4-mapped IPv6 address carries its IPv4 part in the last four, so printing and classification
 * treat the mapped form separately. The private check compares leading bits with fixed tables of
 * blocks and their exceptions.
 */
#include "ruvo/util/ip_address.hpp"

#include <cstdio>
#include <cstring>

#include "base/error_kinds.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/ip_text_platform.hpp"

namespace ruvo::util {

namespace {

using Raw = std::array<std::uint8_t, 16>;

// One block of the special-purpose registries: the first `prefix` bits of
// `bytes`.
struct Block {
  // Network byte order, laid out as in IPAddress: an IPv4 block uses the first four bytes.
  Raw bytes;
  int prefix;
};

bool in_block(const Raw& address, const Block& block) noexcept {
  int bits = block.prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != (block.bytes[i] & mask)) return false;
  }
  return true;
}

constexpr Raw v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Raw{a, b, c, d}; }

// Groups of an IPv6 block given by its leading 16-bit groups.
constexpr Raw v6(std::initializer_list<std::uint16_t> groups) {
  // Groups not given stay zero: {0x2001, 0xdb8} becomes 20 01 0d b8 and twelve zero bytes. More
  // than eight groups would run past the array.
  Raw out{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  return out;
}

// IANA IPv4 Special-Purpose Address Registry, entries whose "Globally
// Reachable" is False (or N/A), with the two exceptions inside 192.0.0.0/24.
const Block kPrivateV4[] = {
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 0, 170), 31},  {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(240, 0, 0, 0), 4},     {v4(255, 255, 255, 255), 32},
};
const Block kPrivateV4Exceptions[] = {
    {v4(192, 0, 0, 9), 32},
    {v4(192, 0, 0, 10), 32},
};

// The same for the IPv6 registry.
const Block kPrivateV6[] = {
    {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128},
    {v6({}), 128},
    {v6({0x64, 0xff9b, 1}), 48},
    {v6({0x100}), 64},
    {v6({0x2001}), 23},
    {v6({0x2001, 0xdb8}), 32},
    {v6({0x2002}), 16},
    {v6({0x3fff}), 20},
    {v6({0xfc00}), 7},
    {v6({0xfe80}), 10},
};
// These all lie inside 2001::/23, which would otherwise make them private.
const Block kPrivateV6Exceptions[] = {
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 1}), 128},
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 2}), 128},
    {v6({0x2001, 3}), 32},
    {v6({0x2001, 4, 0x112}), 48},
    {v6({0x2001, 0x20}), 28},
    {v6({0x2001, 0x30}), 28},
};

template <std::size_t N, std::size_t M>
bool listed(const Raw& address, const Block (&blocks)[N], const Block (&exceptions)[M]) noexcept {
  bool inside = false;
  for (const Block& b : blocks) inside = inside || in_block(address, b);
  if (!inside) return false;
  for (const Block& b : exceptions)
    if (in_block(address, b)) return false;
  return true;
}

// The mapped form is ::ffff:0:0/96: ten zero bytes, then two bytes of 0xff.
bool is_v4_mapped(const Raw& b) noexcept {
  for (std::size_t i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

std::string dotted(const std::uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

}  // namespace

IPAddress IPAddress::create(std::string_view ip) {
  const std::string text(ip);
  Raw bytes{};
  if (text.find('\0') == std::string::npos) {
    if (detail::parse_ipv4_text(text.c_str(), bytes.data())) return IPAddress(false, bytes);
    if (detail::parse_ipv6_text(text.c_str(), bytes.data())) return IPAddress(true, bytes);
  }
  throw ruvo::ValueError(quoted_form(text) + " does not appear to be an IPv4 or IPv6 address");
}

IPAddress IPAddress::from_packed(ruvo::ByteView packed) {
  Raw bytes{};
  if (packed.size() != 4 && packed.size() != 16)
    throw ruvo::ValueError("packed address must be 4 or 16 bytes, got " + std::to_string(packed.size()));
  // For IPv4 the other twelve bytes stay zero. Equality compares the full array, so it relies on
  // this.
  std::memcpy(bytes.data(), packed.data(), packed.size());
  return IPAddress(packed.size() == 16, bytes);
}

ruvo::Bytes IPAddress::packed() const {
  const ruvo::ByteView view = packed_view();
  return ruvo::Bytes(view.begin(), view.end());
}

unsigned __int128 IPAddress::to_integer() const noexcept {
  unsigned __int128 out = 0;
  for (std::uint8_t b : packed_view()) out = (out << 8) | b;
  return out;
}

std::string IPAddress::to_string() const {
  if (!v6_) return dotted(bytes_.data());
  if (is_v4_mapped(bytes_)) return "::ffff:" + dotted(bytes_.data() + 12);
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  // The first longest run of at least two zero groups becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0, not shortened.
  if (best_len < 2) best_start = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's own increment accounts for the last group.
      i += best_len - 1;
      continue;
    }
    // The "::" already separates its neighbours, so no further colon follows it.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::string IPAddress::repr() const {
  return std::string(v6_ ? "IPv6Address('" : "IPv4Address('") + to_string() + "')";
}

bool IPAddress::is_private() const noexcept {
  if (!v6_) return listed(bytes_, kPrivateV4, kPrivateV4Exceptions);
  if (is_v4_mapped(bytes_)) {
    Raw inner{};
    std::memcpy(inner.data(), bytes_.data() + 12, 4);
    return listed(inner, kPrivateV4, kPrivateV4Exceptions);
  }
  return listed(bytes_, kPrivateV6, kPrivateV6Exceptions);
}

std::size_t IPAddress::hash() const noexcept {
  // FNV-1a over the family and the bytes.
  std::size_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  // Mixing in the family first separates addresses that differ only in family, in line with
  // equality.
  mix(v6_ ? 6 : 4);
  for (std::uint8_t b : packed_view()) mix(b);
  return h;
}

}  // namespace ruvo::util
