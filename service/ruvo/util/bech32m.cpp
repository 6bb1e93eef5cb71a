/*
 * Turns byte strings into checksummed Bech32m text and back. On the way out, convertbits regroups
 * bytes into 5-bit values and bech32_encode appends six checksum values and maps them all through
 * CHARSET. On the way in, bech32_decode strips white space, checks the characters, splits at the
 * separator and verifies the checksum before dropping it; convertbits then rebuilds the bytes
 * without padding. Both directions share bech32_hrp_expand and bech32_polymod, so a change to
 * either affects written and accepted text alike.
 */
#include "ruvo/util/bech32m.hpp"

#include <array>

#include "base/error_kinds.hpp"

namespace ruvo::util {

namespace {

// Entry i is mixed into the checksum when bit i of the five bits shifted out is set, so the order
// matters as much as the values.
constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};

// Length in bytes of the UTF-8 sequence that starts with `lead`, or 0.
std::size_t utf8_length(unsigned char lead) {
  // Each mask tests the leading one bits: 0xE3 & 0xF0 is 0xE0, so three bytes. Continuation bytes
  // (0x80 to 0xBF) match no case and give 0.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Lies above anything four bytes can decode to (0x1FFFFF), so it cannot collide with a real
// result.
constexpr std::uint32_t kNotACharacter = 0xFFFFFFFF;

// The code point of the `len`-byte sequence at `pos`, or kNotACharacter when
// it is no well-formed UTF-8 (a byte that is no continuation byte, an
// overlong form): such bytes are never white space.
std::uint32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  // Goes through unsigned char because a signed char would extend its sign into the upper bits.
  // The caller must have checked that pos + len stays within s.
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + i])); };
  for (std::size_t i = 1; i < len; ++i)
    if ((b(i) & 0xC0) != 0x80) return kNotACharacter;
  switch (len) {
    case 1: return b(0);
    case 2: {
      const std::uint32_t c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      return c >= 0x80 ? c : kNotACharacter;
    }
    case 3: {
      const std::uint32_t c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      // 0xE3 0x80 0x80 gives 0x3000 and passes; 0xE0 0x80 0xA0 gives 0x20, which fits in one byte,
      // and is refused.
      return c >= 0x800 ? c : kNotACharacter;
    }
    default: {
      const std::uint32_t c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      return c >= 0x10000 ? c : kNotACharacter;
    }
  }
}

// White space as the text type of the original system counts it.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view strip_unicode_space(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    const std::size_t len = utf8_length(static_cast<unsigned char>(s[0]));
    // The length tests come before decode_at, which would otherwise read past the end of a cut-off
    // sequence.
    if (len == 0 || len > s.size() || !is_unicode_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = utf8_length(static_cast<unsigned char>(s[start]));
    // The character must end exactly at the end of the text; a stray continuation byte or a
    // cut-off sequence stops the stripping.
    if (len == 0 || start + len != s.size() || !is_unicode_space(decode_at(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

int charset_index(char c) {
  const std::size_t at = CHARSET.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::uint32_t bech32_polymod(const std::vector<std::uint8_t>& values) {
  std::uint32_t chk = 1;
  for (std::uint8_t value : values) {
    const std::uint32_t top = chk >> 25;
    // Only the low 25 bits are kept before the shift, so chk stays within 30 bits: six groups of
    // five, the size of the checksum.
    chk = ((chk & 0x1FFFFFF) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[static_cast<std::size_t>(i)];
    }
  }
  return chk;
}

// High bits of each character, a zero, then the low five bits: "a" (0x61) becomes 3, 0, 1. Case
// changes the high bits, so bech32_decode passes the prefix in lower case.
std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

bool bech32_verify_checksum(std::string_view hrp, const Bech32Data& data) {
  std::vector<std::uint8_t> values = bech32_hrp_expand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  return bech32_polymod(values) == M;
}

Bech32Data bech32_create_checksum(std::string_view hrp, const Bech32Data& data) {
  std::vector<std::uint8_t> values = bech32_hrp_expand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  // Six zeros hold the places of the checksum. XORing the result with M makes
  // bech32_verify_checksum arrive at M once the real values stand there.
  values.insert(values.end(), 6, 0);
  const std::uint32_t polymod = bech32_polymod(values) ^ M;
  Bech32Data out(6);
  // Highest group first: the shifts run 25, 20, down to 0.
  for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = (polymod >> (5 * (5 - i))) & 31;
  return out;
}

std::string bech32_encode(std::string_view hrp, const Bech32Data& data) {
  for (std::uint8_t v : data) {
    // Checked before anything is built, because v later indexes the 32 characters of CHARSET.
    if (v > 31) throw ruvo::ValueError("Invalid Value");
  }
  const Bech32Data checksum = bech32_create_checksum(hrp, data);
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t v : data) out.push_back(CHARSET[v]);
  for (std::uint8_t v : checksum) out.push_back(CHARSET[v]);
  return out;
}

std::optional<Bech32Decoded> bech32_decode(std::string_view bech, std::size_t max_length) {
  const std::string_view text = strip_unicode_space(bech);
  bool has_lower = false;
  bool has_upper = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return std::nullopt;
    has_lower = has_lower || (c >= 'a' && c <= 'z');
    has_upper = has_upper || (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The last "1" is the separator: CHARSET has no "1", while the prefix may contain one.
  const std::size_t found = lower.rfind('1');
  const long pos = found == std::string::npos ? -1 : static_cast<long>(found);
  const long length = static_cast<long>(lower.size());
  // pos < 1 covers both a missing separator (-1) and an empty prefix (0). The 7 is the separator
  // plus six checksum characters, so "a1" with six more (1 + 7 = 8) just passes.
  if (pos < 1 || pos + 7 > length || lower.size() > max_length) return std::nullopt;
  Bech32Data data;
  data.reserve(lower.size() - found - 1);
  for (std::size_t i = found + 1; i < lower.size(); ++i) {
    const int v = charset_index(lower[i]);
    if (v < 0) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(v));
  }
  std::string hrp = lower.substr(0, found);
  if (!bech32_verify_checksum(hrp, data)) return std::nullopt;
  data.resize(data.size() - 6);
  return Bech32Decoded{std::move(hrp), std::move(data)};
}

std::vector<std::uint8_t> convertbits(ruvo::ByteView data, int frombits, int tobits, bool pad) {
  if (frombits < 1 || frombits > 8 || tobits < 1 || tobits > 8) throw ruvo::ValueError("Invalid bits");
  std::uint32_t acc = 0;
  int bits = 0;
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * static_cast<std::size_t>(frombits) / static_cast<std::size_t>(tobits) + 1);
  const std::uint32_t maxv = (1u << tobits) - 1;
  // Enough for tobits - 1 leftover bits plus one new group: 12 bits for 8 to 5. Older bits were
  // already written out, and masking them keeps acc from overflowing.
  const std::uint32_t max_acc = (1u << (frombits + tobits - 1)) - 1;
  for (std::uint8_t value : data) {
    if ((value >> frombits) != 0) throw ruvo::ValueError("Invalid Value");
    acc = ((acc << frombits) | value) & max_acc;
    bits += frombits;
    while (bits >= tobits) {
      bits -= tobits;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    // The leftover bits move to the top of a last group: 32 bytes are 256 bits, so after 51 groups
    // one bit remains and is shifted left by 4.
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (tobits - bits)) & maxv));
  } else if (bits >= frombits || ((acc << (tobits - bits)) & maxv) != 0) {
    // A whole unused input group is refused even when zero: a lone 5-bit value leaves 5 bits. 52
    // values leave 4 bits, which must be zero.
    throw ruvo::ValueError("Invalid bits");
  }
  return out;
}

std::string encode_puzzle_hash(const qvrx_rs::bytes32& puzzle_hash, std::string_view prefix) {
  // 32 bytes give 52 values, so the text is 59 characters longer than the prefix. Beyond 31 prefix
  // characters it exceeds the default limit that decode_puzzle_hash applies.
  return bech32_encode(prefix, convertbits(puzzle_hash.view(), 8, 5));
}

qvrx_rs::bytes32 decode_puzzle_hash(std::string_view address) {
  const std::optional<Bech32Decoded> decoded = bech32_decode(address);
  if (!decoded) throw ruvo::ValueError("Invalid Address");
  const std::vector<std::uint8_t> bytes = convertbits(decoded->data, 5, 8, false);
  return qvrx_rs::bytes32(ruvo::ByteView(bytes));
}

}  // namespace ruvo::util
