/*
 * Converts between bytes and hexadecimal text, high digit first, with strict checks when reading.
 */
#include "qvrx_rs/bls/hex_text.hpp"

#include "base/error_kinds.hpp"

namespace qvrx_rs::bls {

namespace {

// Returns -1 for a character that is no hex digit, which from_hex turns into an exception.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(ruvo::ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

std::vector<std::uint8_t> from_hex(std::string_view text, std::string_view what) {
  // The prefix must go first, since 'x' is no digit; a bare "0x" then yields an empty vector.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // An even count also keeps text[i + 1] in range in the loop below.
  if (text.size() % 2 != 0) throw ruvo::ValueError(std::string(what) + ": odd number of hex digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit_value(text[i]);
    int low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) throw ruvo::ValueError(std::string(what) + ": not a hex string");
    // For "1f" this is 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

}  // namespace qvrx_rs::bls
