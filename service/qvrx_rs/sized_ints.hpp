#pragma once
// The sized integers of every wire message and stored record: uint8 ...
// uint128, int8 ... int64 and int512. Each is a distinct value type whose
// name fixes its width, signedness and bounds; every construction is range
// checked (ruvo::ValueError "Value 256 does not fit into uint8"), and the one
// binary form is SIZE bytes, big-endian, two's complement when signed.
//
// There is no arithmetic on the sized types: take value(), compute with plain
// integers, and make a sized value again (which checks the range). Values of
// different sized types compare by number (a uint8 5 equals a uint32 5 and the
// plain 5) and hash alike. Values are immutable and may be shared between
// threads freely.

#include <compare>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <gmpxx.h>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "qvrx_rs/struct_stream.hpp"

namespace qvrx_rs {

namespace detail {

template <int Bits, bool Signed>
struct RepFor;
template <> struct RepFor<8, true> { using type = std::int8_t; };
template <> struct RepFor<8, false> { using type = std::uint8_t; };
template <> struct RepFor<16, true> { using type = std::int16_t; };
template <> struct RepFor<16, false> { using type = std::uint16_t; };
template <> struct RepFor<32, true> { using type = std::int32_t; };
template <> struct RepFor<32, false> { using type = std::uint32_t; };
template <> struct RepFor<64, true> { using type = std::int64_t; };
template <> struct RepFor<64, false> { using type = std::uint64_t; };
template <> struct RepFor<128, true> { using type = __int128; };
template <> struct RepFor<128, false> { using type = unsigned __int128; };

// Decimal text of any plain integer.
template <PlainInteger I>
std::string integer_text(I v) {
  if constexpr (static_cast<I>(-1) < static_cast<I>(0)) {
    return int_to_string(static_cast<__int128>(v));
  } else {
    return int_to_string(static_cast<unsigned __int128>(v));
  }
}

// A big integer as (negative, magnitude) when its magnitude fits in 128 bits.
bool mpz_fits_128(const mpz_class& v, bool& negative, unsigned __int128& magnitude);
mpz_class mpz_from_128(bool negative, unsigned __int128 magnitude);
// Reads decimal text as the integer constructor does ("  -12_3 " is -123);
// ruvo::ValueError "invalid literal for int() with base 10: '...'" otherwise.
mpz_class parse_decimal_integer(std::string_view text);

}  // namespace detail

// A sized integer named by `Name` (the naming rule gives its constants).
template <FixedName Name>
class SizedInt {
  static constexpr StructMetadata kMeta = struct_metadata_or_fail(Name);
  static_assert(kMeta.bits <= 128, "only int512 is wider than 128 bits");

 public:
  using Rep = typename detail::RepFor<kMeta.bits, kMeta.is_signed>::type;

  static constexpr std::string_view NAME = Name.view();
  static constexpr std::size_t SIZE = static_cast<std::size_t>(kMeta.size);
  static constexpr int BITS = kMeta.bits;
  static constexpr bool SIGNED = kMeta.is_signed;
  // The bounds, as values of the type itself (inclusive).
  static const SizedInt MINIMUM;
  static const SizedInt MAXIMUM;

  constexpr SizedInt() noexcept = default;

  // From any plain integer (a bool counts as 0 or 1); ruvo::ValueError when
  // outside MINIMUM..MAXIMUM.
  template <PlainInteger I>
  constexpr explicit SizedInt(I v) : v_(checked(v)) {}

  // From another sized integer, by number; checked.
  template <FixedName Other>
  constexpr explicit SizedInt(SizedInt<Other> v) : v_(checked(v.value())) {}

  // From a real number, truncated toward zero; ruvo::ValueError when not
  // finite or out of range.
  explicit SizedInt(double v) : v_(from_real(v)) {}

  // From a big integer; checked.
  explicit SizedInt(const mpz_class& v) : v_(from_mpz(v)) {}

  // From decimal text with an optional sign (never the binary form).
  static SizedInt from_string(std::string_view text) { return SizedInt(detail::parse_decimal_integer(text)); }

  // An absent value stays absent; any other goes through the constructor.
  template <class V>
  static std::optional<SizedInt> construct_optional(const std::optional<V>& v) {
    if (!v) return std::nullopt;
    return SizedInt(*v);
  }

  constexpr Rep value() const noexcept { return v_; }

  // The binary form: exactly SIZE bytes, else ruvo::ValueError
  // "uint32.from_bytes() requires 4 bytes but got: 3".
  static SizedInt from_bytes(ruvo::ByteView blob) {
    if (blob.size() != SIZE) throw_bad_width(NAME, SIZE, blob.size());
    using U = typename detail::RepFor<BITS, false>::type;
    U u = 0;
    for (std::uint8_t b : blob) u = static_cast<U>((u << 8) | b);
    SizedInt out;
    out.v_ = static_cast<Rep>(u);
    return out;
  }
  // Asks the reader once for SIZE bytes; a short read fails in from_bytes
  // (the bytes read stay consumed).
  static SizedInt parse(ByteReader& f) { return from_bytes(f.read(SIZE)); }

  void stream(ByteWriter& f) const {
    std::uint8_t buf[SIZE];
    write_to(buf);
    f.write(ruvo::ByteView(buf, SIZE));
  }
  ruvo::Bytes stream_to_bytes() const {
    ruvo::Bytes out(SIZE);
    write_to(out.data());
    return out;
  }
  ruvo::Bytes to_bytes() const { return stream_to_bytes(); }

  friend constexpr bool operator==(SizedInt a, SizedInt b) noexcept { return a.v_ == b.v_; }
  friend constexpr std::strong_ordering operator<=>(SizedInt a, SizedInt b) noexcept {
    return a.v_ < b.v_ ? std::strong_ordering::less
                       : (a.v_ > b.v_ ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  template <PlainInteger I>
  static constexpr Rep checked(I v) {
    if (compare_integers(v, kMin) < 0 || compare_integers(v, kMax) > 0) {
      throw_does_not_fit(detail::integer_text(v), NAME);
    }
    return static_cast<Rep>(v);
  }
  static Rep from_real(double v) {
    if (!std::isfinite(v)) (void)truncated_real_text(v);  // throws
    const double t = std::trunc(v);
    // Both limits are powers of two (or zero), exact in a double.
    const double low = SIGNED ? -std::ldexp(1.0, BITS - 1) : 0.0;
    const double high = std::ldexp(1.0, SIGNED ? BITS - 1 : BITS);
    if (t < low || t >= high) throw_does_not_fit(truncated_real_text(v), NAME);
    if constexpr (SIGNED) {
      return static_cast<Rep>(static_cast<__int128>(t));
    } else {
      return static_cast<Rep>(static_cast<unsigned __int128>(t));
    }
  }
  static Rep from_mpz(const mpz_class& v) {
    bool negative = false;
    unsigned __int128 magnitude = 0;
    if (!detail::mpz_fits_128(v, negative, magnitude)) throw_does_not_fit(v.get_str(), NAME);
    if (negative) {
      // Magnitudes up to 2^127 are representable as a negative __int128.
      if (magnitude > (static_cast<unsigned __int128>(1) << 127)) throw_does_not_fit(v.get_str(), NAME);
      return checked(static_cast<__int128>(~magnitude + 1));
    }
    return checked(magnitude);
  }
  void write_to(std::uint8_t* out) const noexcept {
    using U = typename detail::RepFor<BITS, false>::type;
    U u = static_cast<U>(v_);
    for (std::size_t i = SIZE; i > 0; --i) {
      out[i - 1] = static_cast<std::uint8_t>(u & 0xff);
      if constexpr (SIZE > 1) u = static_cast<U>(u >> 8);
    }
  }

  static constexpr Rep kMin = SIGNED ? static_cast<Rep>(-(static_cast<__int128>(1) << (BITS - 1))) : Rep{0};
  static constexpr Rep kMax = SIGNED ? static_cast<Rep>((static_cast<unsigned __int128>(1) << (BITS - 1)) - 1)
                                     : static_cast<Rep>(~Rep{0});

  Rep v_{};
};

template <FixedName Name>
inline constexpr SizedInt<Name> SizedInt<Name>::MINIMUM{SizedInt<Name>::kMin};
template <FixedName Name>
inline constexpr SizedInt<Name> SizedInt<Name>::MAXIMUM{SizedInt<Name>::kMax};

using int8 = SizedInt<"int8">;
using uint8 = SizedInt<"uint8">;
using int16 = SizedInt<"int16">;
using uint16 = SizedInt<"uint16">;
using int32 = SizedInt<"int32">;
using uint32 = SizedInt<"uint32">;
using int64 = SizedInt<"int64">;
using uint64 = SizedInt<"uint64">;
using uint128 = SizedInt<"uint128">;

// The 520-bit signed integer with symmetric bounds -(2^512 - 1) .. 2^512 - 1,
// written as 65 bytes of two's complement. It does not follow the naming rule.
class int512 {
 public:
  static constexpr std::string_view NAME = "int512";
  static constexpr std::size_t SIZE = 65;
  static constexpr int BITS = 512;
  static constexpr bool SIGNED = true;
  // The bounds. Dynamically initialised: not for use by other static initialisers.
  static const int512 MINIMUM;
  static const int512 MAXIMUM;

  int512() = default;
  template <PlainInteger I>
  explicit int512(I v) : v_(detail::mpz_from_128(is_negative(v), magnitude_of(v))) {}
  template <FixedName Other>
  explicit int512(SizedInt<Other> v) : int512(v.value()) {}
  explicit int512(const mpz_class& v);
  explicit int512(double v);

  static int512 from_string(std::string_view text) { return int512(detail::parse_decimal_integer(text)); }
  template <class V>
  static std::optional<int512> construct_optional(const std::optional<V>& v) {
    if (!v) return std::nullopt;
    return int512(*v);
  }

  const mpz_class& value() const noexcept { return v_; }

  // Exactly 65 bytes; a value beyond the bounds (2^512, -(2^512), ...) fails
  // with the range error.
  static int512 from_bytes(ruvo::ByteView blob);
  static int512 parse(ByteReader& f) { return from_bytes(f.read(SIZE)); }
  void stream(ByteWriter& f) const;
  ruvo::Bytes stream_to_bytes() const;
  ruvo::Bytes to_bytes() const { return stream_to_bytes(); }

  friend bool operator==(const int512& a, const int512& b) { return cmp(a.v_, b.v_) == 0; }
  friend std::strong_ordering operator<=>(const int512& a, const int512& b) {
    const int c = cmp(a.v_, b.v_);
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  mpz_class v_;
};

// Whether T is one of the sized integer types.
template <class T>
struct is_sized_int : std::false_type {};
template <FixedName N>
struct is_sized_int<SizedInt<N>> : std::true_type {};
template <>
struct is_sized_int<int512> : std::true_type {};
template <class T>
inline constexpr bool is_sized_int_v = is_sized_int<std::remove_cvref_t<T>>::value;
template <class T>
concept SizedInteger = is_sized_int_v<T>;

// The value as a big integer (any sized type).
template <FixedName N>
mpz_class to_mpz(SizedInt<N> v) {
  return detail::mpz_from_128(is_negative(v.value()), magnitude_of(v.value()));
}
inline const mpz_class& to_mpz(const int512& v) { return v.value(); }

// Comparisons across sized types and with plain integers, by number.
template <FixedName A, FixedName B>
constexpr bool operator==(SizedInt<A> a, SizedInt<B> b) noexcept {
  return compare_integers(a.value(), b.value()) == 0;
}
template <FixedName A, FixedName B>
constexpr std::strong_ordering operator<=>(SizedInt<A> a, SizedInt<B> b) noexcept {
  return compare_integers(a.value(), b.value()) <=> 0;
}
template <FixedName A, PlainInteger I>
constexpr bool operator==(SizedInt<A> a, I b) noexcept {
  return compare_integers(a.value(), b) == 0;
}
template <FixedName A, PlainInteger I>
constexpr std::strong_ordering operator<=>(SizedInt<A> a, I b) noexcept {
  return compare_integers(a.value(), b) <=> 0;
}
template <PlainInteger I>
bool operator==(const int512& a, I b) {
  return a == int512(b);
}
template <FixedName B>
bool operator==(const int512& a, SizedInt<B> b) {
  return a == int512(b);
}

// The text form: the plain decimal number.
template <FixedName N>
std::string to_string(SizedInt<N> v) {
  return detail::integer_text(v.value());
}
inline std::string to_string(const int512& v) { return v.value().get_str(); }

template <FixedName N>
std::ostream& operator<<(std::ostream& os, SizedInt<N> v) {
  return os << to_string(v);
}
std::ostream& operator<<(std::ostream& os, const int512& v);

// Hash of a number as the sized types give it: equal numbers hash alike
// whatever their type.
std::size_t hash_integer(bool negative, unsigned __int128 magnitude) noexcept;
std::size_t hash_integer(const mpz_class& v) noexcept;

}  // namespace qvrx_rs

template <qvrx_rs::FixedName N>
struct std::hash<qvrx_rs::SizedInt<N>> {
  std::size_t operator()(qvrx_rs::SizedInt<N> v) const noexcept {
    return qvrx_rs::hash_integer(qvrx_rs::is_negative(v.value()), qvrx_rs::magnitude_of(v.value()));
  }
};

template <>
struct std::hash<qvrx_rs::int512> {
  std::size_t operator()(const qvrx_rs::int512& v) const noexcept { return qvrx_rs::hash_integer(v.value()); }
};
