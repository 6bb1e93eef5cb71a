/*
 * Implements the parts of the sized byte strings that need no template: hex decoding and encoding,
 * the byte-literal notation, the length error, the default generator and the content hash.
 * hexstr_to_bytes only strips a prefix and hands over to bytes_fromhex, so both accept the same
 * digits and spacing. A failed length check in the class template passes its bytes through
 * bytes_literal or bytes_to_hex and then to throw_bad_initializer.
 */
#include "qvrx_rs/sized_byte_class.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error_kinds.hpp"

namespace qvrx_rs {

namespace {

// -1 for a character that is no hex digit; by table, since blobs of many
// kilobytes are decoded this way.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> t{};
  // Filled with -1 first, because 0 is the value of a real digit and could not mark a bad
  // character.
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// The cast matters where char is signed: a character of 0x80 or above would otherwise become a
// negative index.
int hex_value(char c) noexcept { return kHexDigits[static_cast<unsigned char>(c)]; }

}  // namespace

ruvo::Bytes bytes_fromhex(std::string_view text) {
  ruvo::Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  // White space is skipped only where a pair may start, so "12 34" decodes while "1 2" fails at
  // position 1.
  while (i < text.size()) {
    if (detail::is_ascii_space(text[i])) {
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    // A lone last digit has no partner and gets -1, so the reported position is the text's length:
    // "12 3" fails at 4.
    const int low = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (high < 0 || low < 0) {
      const std::size_t position = high < 0 ? i : i + 1;
      throw ruvo::ValueError("non-hexadecimal number found in fromhex() arg at position " + std::to_string(position));
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    i += 2;
  }
  return out;
}

ruvo::Bytes hexstr_to_bytes(std::string_view input_str) {
  // Tested once and only at the very front: a second prefix, or one after a space, stays in the
  // text and its 'x' fails as a digit.
  if (input_str.size() >= 2 && input_str[0] == '0' && (input_str[1] == 'x' || input_str[1] == 'X')) {
    input_str.remove_prefix(2);
  }
  return bytes_fromhex(input_str);
}

std::string bytes_to_hex(ruvo::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string bytes_literal(ruvo::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const bool has_single = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
  const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out.push_back(quote);
  for (std::uint8_t b : bytes) {
    // Only the chosen quote is escaped; the other kind stands as it is.
    if (b == quote || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 32 || b > 126) {
      out += "\\x";
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0f]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back(quote);
  return out;
}

std::mt19937_64& default_random_generator() {
  // Seeded at a thread's first call. Per-thread state needs no lock, so the reference must not be
  // passed to another thread.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

namespace detail {

void throw_bad_initializer(std::string_view name, std::string_view what) {
  throw ruvo::ValueError("bad " + std::string(name) + " initializer " + std::string(what));
}

}  // namespace detail

std::size_t hash_bytes(ruvo::ByteView bytes) noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qvrx_rs
