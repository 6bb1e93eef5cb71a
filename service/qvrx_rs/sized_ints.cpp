/*
 * The big-number side of the sized integers: conversion between GMP values and a sign with a
 * 128-bit magnitude, decimal parsing, the whole of int512, and hashing. The narrower types use the
 * 128-bit conversion as a first gate and then apply their own bounds. Values of int512 are held as
 * plain GMP integers and become two's complement only in the binary form.
 */
#include "qvrx_rs/sized_ints.hpp"

#include <functional>

namespace qvrx_rs {

namespace detail {

// On false, negative is already set but magnitude is left untouched, so callers must not use it.
bool mpz_fits_128(const mpz_class& v, bool& negative, unsigned __int128& magnitude) {
  negative = sgn(v) < 0;
  const mpz_class a = abs(v);
  if (mpz_sizeinbase(a.get_mpz_t(), 2) > 128) return false;
  unsigned char buf[16] = {};
  std::size_t count = 0;
  // Export writes the most significant byte first and omits leading zeros: 300 gives 01 2c and a
  // count of 2, rebuilt as 1 * 256 + 44. Zero gives a count of 0 and leaves magnitude 0.
  mpz_export(buf, &count, 1, 1, 1, 0, a.get_mpz_t());
  magnitude = 0;
  for (std::size_t i = 0; i < count; ++i) magnitude = (magnitude << 8) | buf[i];
  return true;
}

mpz_class mpz_from_128(bool negative, unsigned __int128 magnitude) {
  unsigned char buf[16];
  for (int i = 15; i >= 0; --i) {
    buf[i] = static_cast<unsigned char>(magnitude & 0xff);
    magnitude >>= 8;
  }
  mpz_class out;
  mpz_import(out.get_mpz_t(), 16, 1, 1, 1, 0, buf);
  if (negative) out = -out;
  return out;
}

mpz_class parse_decimal_integer(std::string_view text) {
  auto fail = [&]() -> mpz_class {
    throw ruvo::ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
  };
  std::string_view t = text;
  while (!t.empty() && detail::is_ascii_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && detail::is_ascii_space(t.back())) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return fail();
  std::string digits;
  digits.reserve(t.size());
  // Starts true so that a leading underscore fails like a doubled one; the check after the loop
  // catches a trailing one. "12_3" passes, while "_1", "1__2" and "1_" do not.
  bool last_underscore = true;
  for (char c : t) {
    if (c == '_') {
      if (last_underscore) return fail();
      last_underscore = true;
      continue;
    }
    if (c < '0' || c > '9') return fail();
    digits.push_back(c);
    last_underscore = false;
  }
  if (last_underscore) return fail();
  mpz_class out(digits, 10);
  if (negative) out = -out;
  return out;
}

}  // namespace detail

namespace {

// Built on first use, because the constructor needs it while MINIMUM and MAXIMUM are themselves
// being initialised.
const mpz_class& int512_bound() {
  static const mpz_class bound = (mpz_class(1) << 512) - 1;
  return bound;
}

const mpz_class& two_to_520() {
  static const mpz_class value = mpz_class(1) << 520;
  return value;
}

}  // namespace

const int512 int512::MINIMUM{mpz_class(-((mpz_class(1) << 512) - 1))};
const int512 int512::MAXIMUM{mpz_class((mpz_class(1) << 512) - 1)};

int512::int512(const mpz_class& v) : v_(v) {
  if (abs(v) > int512_bound()) throw_does_not_fit(v.get_str(), NAME);
}

int512::int512(double v) {
  (void)truncated_real_text(v);  // refuses NaN and infinities
  // GMP cannot convert NaN or an infinity, so the refusal above must come first. Truncation goes
  // toward zero: -2.7 becomes -2.
  const mpz_class z(std::trunc(v));
  if (abs(z) > int512_bound()) throw_does_not_fit(z.get_str(), NAME);
  v_ = z;
}

int512 int512::from_bytes(ruvo::ByteView blob) {
  if (blob.size() != SIZE) throw_bad_width(NAME, SIZE, blob.size());
  mpz_class u;
  mpz_import(u.get_mpz_t(), blob.size(), 1, 1, 1, 0, blob.data());
  // The top bit is the sign. 65 bytes of 0xff read as 2^520 - 1, and subtracting 2^520 gives -1.
  // The constructor then rejects the values that fit 520 bits but exceed the bounds.
  if (blob[0] & 0x80) u -= two_to_520();
  return int512(u);
}

ruvo::Bytes int512::stream_to_bytes() const {
  // Two's complement over 520 bits: negative values are offset by 2^520.
  mpz_class u = v_;
  if (sgn(u) < 0) u += two_to_520();
  ruvo::Bytes out(SIZE, 0);
  std::size_t count = 0;
  unsigned char buf[SIZE];
  mpz_export(buf, &count, 1, 1, 1, 0, u.get_mpz_t());
  // Export drops leading zero bytes, so the result is aligned to the right over the zero fill: 1
  // yields one byte, placed at index 64.
  std::copy(buf, buf + count, out.begin() + static_cast<std::ptrdiff_t>(SIZE - count));
  return out;
}

void int512::stream(ByteWriter& f) const { f.write(stream_to_bytes()); }

std::ostream& operator<<(std::ostream& os, const int512& v) { return os << v.value().get_str(); }

// Zero must come with negative false, or it would hash unlike other zeros.
std::size_t hash_integer(bool negative, unsigned __int128 magnitude) noexcept {
  const auto low = static_cast<std::uint64_t>(magnitude);
  const auto high = static_cast<std::uint64_t>(magnitude >> 64);
  std::size_t h = std::hash<std::uint64_t>{}(low);
  if (high != 0) h ^= std::hash<std::uint64_t>{}(high) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return negative ? ~h : h;
}

std::size_t hash_integer(const mpz_class& v) noexcept {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  // Anything within 128 bits takes the same path as the narrower types, so an int512 of 5 hashes
  // like a uint8 of 5. Larger numbers can equal only another int512, so their limb-wise hash needs
  // to match nothing else.
  if (detail::mpz_fits_128(v, negative, magnitude)) return hash_integer(negative, magnitude);
  std::size_t h = 0;
  const std::size_t limbs = mpz_size(v.get_mpz_t());
  for (std::size_t i = 0; i < limbs; ++i) {
    h ^= std::hash<mp_limb_t>{}(mpz_getlimbn(v.get_mpz_t(), static_cast<mp_size_t>(i))) + 0x9e3779b97f4a7c15ULL +
         (h << 6) + (h >> 2);
  }
  return sgn(v) < 0 ? ~h : h;
}

}  // namespace qvrx_rs
