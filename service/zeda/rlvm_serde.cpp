/*
 * Builds atoms from numbers and bytes, reads them back, and throws the errors that the header's
 * templates share. Fixed-width integers are laid out big-endian in a local buffer and cut to their
 * shortest form by trimmed_atom. On the reading side a wrong shape or bad text ends in an
 * exception, while small_int and same_key answer through their result, so that the caller can
 * choose another way.
 */
#include "zeda/rlvm_serde.hpp"

#include <cstdio>

namespace zeda {

namespace detail {

namespace {

// The shortest two's-complement form of the big-endian bytes in
// buf[begin, end): drop leading bytes that only repeat the sign.
Program trimmed_atom(const std::uint8_t* buf, std::size_t begin, std::size_t end) {
  // One byte must remain, which also keeps buf[begin + 1] in range. 128 stops at 00 80, since a
  // lone 80 would read as -128; -1 shrinks to a single FF.
  while (end - begin > 1 &&
         ((buf[begin] == 0x00 && buf[begin + 1] < 0x80) || (buf[begin] == 0xFF && buf[begin + 1] >= 0x80)))
    ++begin;
  if (end - begin == 1 && buf[begin] == 0x00) begin = end;  // 0 is nil
  return Program::new_atom(ruvo::ByteView(buf + begin, end - begin));
}

std::string hex_byte(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

}  // namespace

Program int_atom(std::int64_t v) {
  std::uint8_t buf[8];
  // Going through unsigned keeps the two's-complement bits: -129 fills the buffer with FF .. FF 7F
  // and is trimmed to FF 7F.
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  return trimmed_atom(buf, 0, 8);
}

Program uint_atom(std::uint64_t v) {
  std::uint8_t buf[9];
  // The extra zero byte keeps values from 2^63 up positive: 2^64 - 1 becomes 00 and eight FF, nine
  // bytes in all.
  buf[0] = 0;
  for (int i = 0; i < 8; ++i) buf[i + 1] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return trimmed_atom(buf, 0, 9);
}

Program mpz_atom(const mpz_class& v) {
  const ruvo::Bytes b = Program::int_to_bytes(v);
  return Program::new_atom(b);
}

Program bytes_atom(ruvo::ByteView v) { return Program::new_atom(v); }

Program cons(const Program& first, const Program& rest) { return Program::new_pair(first.node(), rest.node()); }

ruvo::ByteView read_atom(const Program& p) {
  const auto atom = p.atom();
  if (!atom) throw EncodingError("expected atom");
  return *atom;
}

std::optional<std::int64_t> small_int(ruvo::ByteView atom) noexcept {
  // Leading zeros count too, so a nine-byte atom gives none even if its value would fit;
  // int_from_node then reads it as an mpz.
  if (atom.size() > 8) return std::nullopt;
  if (atom.empty()) return 0;
  // Starting from all ones extends the sign of a short negative atom: FF 7F gives -129, while 00
  // 80 gives 128.
  std::uint64_t u = (atom[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (const std::uint8_t b : atom) u = (u << 8) | b;
  return static_cast<std::int64_t>(u);
}

void throw_wrong_size() { throw EncodingError("wrong size program"); }
void throw_expected_atom() { throw EncodingError("expected atom"); }
void throw_expected_pair() { throw EncodingError("expected pair"); }

void throw_missing_field(std::string_view field, std::string_view key) {
  throw EncodingError("missing required field for " + std::string(field) + " with key " + std::string(key));
}

void throw_int_range(const mpz_class& v, std::string_view type) {
  throw ruvo::ValueError("Value " + v.get_str() + " does not fit into " + std::string(type));
}

bool same_key(ruvo::ByteView atom, std::string_view key) noexcept {
  return atom.size() == key.size() &&
         std::equal(atom.begin(), atom.end(), reinterpret_cast<const std::uint8_t*>(key.data()));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
void check_utf8(ruvo::ByteView bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only; the cases below narrow them where the lead byte
    // alone cannot rule out an overlong form, a surrogate or a value past the limit.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
    // them may lead.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      throw ruvo::DecodeError("'utf-8' codec can't decode byte " + hex_byte(b) + " in position " + std::to_string(i) +
                              ": invalid start byte");
    }
    for (std::size_t k = 1; k < len; ++k) {
      // The length test comes first, so a sequence cut off at the end is not read past it. E2 82
      // at the end reports the end of data, E2 41 a bad continuation byte.
      const bool ok = i + k < n && bytes[i + k] >= (k == 1 ? low : 0x80) && bytes[i + k] <= (k == 1 ? high : 0xBF);
      if (!ok) {
        throw ruvo::DecodeError("'utf-8' codec can't decode byte " + hex_byte(b) + " in position " +
                                std::to_string(i) + (i + k < n ? ": invalid continuation byte" : ": unexpected end of data"));
      }
    }
    i += len;
  }
}

}  // namespace detail

ruvo::ByteView read_bytes(const Program& p) { return detail::read_atom(p); }

std::string read_str(const Program& p) {
  const ruvo::ByteView b = detail::read_atom(p);
  detail::check_utf8(b);
  return std::string(b.begin(), b.end());
}

mpz_class read_int(const Program& p) { return Program::int_from_bytes(detail::read_atom(p)); }

}  // namespace zeda
