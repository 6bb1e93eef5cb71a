#include "rlvm/casts.hpp"

#include <cstring>

namespace rlvm {

std::optional<std::int64_t> int64_from_bytes(ruvo::ByteView blob) noexcept {
  if (blob.size() > 8) return std::nullopt;
  if (blob.empty()) return 0;
  std::uint64_t v = (blob[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : blob) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

mpz_class mpz_from_uint64(std::uint64_t v) {
  mpz_class out;
  mpz_import(out.get_mpz_t(), 1, 1, sizeof v, 0, 0, &v);
  return out;
}

mpz_class mpz_from_int64(std::int64_t v) {
  if (v >= 0) return mpz_from_uint64(static_cast<std::uint64_t>(v));
  // The magnitude of INT64_MIN does not fit an int64, but fits a uint64.
  return -mpz_from_uint64(~static_cast<std::uint64_t>(v) + 1);
}

mpz_class int_from_bytes(ruvo::ByteView blob) {
  if (auto small = int64_from_bytes(blob)) return mpz_from_int64(*small);
  mpz_class out;
  mpz_import(out.get_mpz_t(), blob.size(), 1, 1, 1, 0, blob.data());
  if (blob[0] & 0x80) {
    // Two's complement: the unsigned reading minus 2^(8 * size).
    mpz_class modulus;
    mpz_ui_pow_ui(modulus.get_mpz_t(), 2, 8 * blob.size());
    out -= modulus;
  }
  return out;
}

ruvo::Bytes int_to_bytes(std::int64_t v) {
  if (v == 0) return {};
  std::uint8_t buf[8];
  std::uint64_t u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) buf[i] = static_cast<std::uint8_t>(u & 0xff);
  std::size_t start = 0;
  // Drop a leading 00 / FF while the next byte still carries the sign.
  while (start < 7 && ((buf[start] == 0x00 && !(buf[start + 1] & 0x80)) ||
                       (buf[start] == 0xff && (buf[start + 1] & 0x80))))
    ++start;
  return ruvo::Bytes(buf + start, buf + 8);
}

ruvo::Bytes int_to_bytes(const mpz_class& v) {
  if (mpz_sizeinbase(v.get_mpz_t(), 2) <= 62) {
    // Small values through the 64-bit path (|v| < 2^62 always fits).
    std::uint64_t magnitude = 0;
    mpz_export(&magnitude, nullptr, 1, sizeof magnitude, 0, 0, v.get_mpz_t());
    const auto value = static_cast<std::int64_t>(magnitude);
    return int_to_bytes(sgn(v) < 0 ? -value : value);
  }
  const std::size_t bits = mpz_sizeinbase(v.get_mpz_t(), 2);  // of |v|
  std::size_t width = (bits + 8) >> 3;
  mpz_class value = v;
  if (sgn(v) < 0) {
    mpz_class modulus;
    mpz_ui_pow_ui(modulus.get_mpz_t(), 2, 8 * width);
    value += modulus;
  }
  ruvo::Bytes out(width, 0);
  std::size_t count = 0;
  // Right-aligned export of the (now non-negative) value into `width` bytes.
  const std::size_t needed = (mpz_sizeinbase(value.get_mpz_t(), 2) + 7) / 8;
  mpz_export(out.data() + (width - needed), &count, 1, 1, 1, 0, value.get_mpz_t());
  std::size_t start = 0;
  while (out.size() - start > 1 &&
         ((out[start] == 0xff && (out[start + 1] & 0x80)) || (out[start] == 0x00 && !(out[start + 1] & 0x80))))
    ++start;
  if (start) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return out;
}

std::size_t limbs_for_int(const mpz_class& v) {
  if (sgn(v) == 0) return 0;
  return (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) >> 3;
}

}  // namespace rlvm
