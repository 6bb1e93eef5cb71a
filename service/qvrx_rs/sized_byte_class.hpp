#pragma once
// SizedBytes: an immutable byte string whose length is fixed by its type
// (bytes32 holds exactly 32 bytes). Construction checks the length once
// (ruvo::ValueError "bad bytes32 initializer b'\x01\x02\x03'"); the binary
// form is the bytes as they are, without length or tag. Also the hexadecimal
// helpers shared by the byte types.
//
// Values compare and order byte by byte, equal plain byte strings with the
// same content, and may be shared between threads freely.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "qvrx_rs/struct_stream.hpp"

namespace qvrx_rs {

// Two hex digits per byte (either case; ASCII white space between byte pairs
// is skipped), like Python's bytes.fromhex. Any other character or a digit
// pair cut short: ruvo::ValueError naming its position. No length check.
ruvo::Bytes bytes_fromhex(std::string_view text);

// Drops one leading "0x" or "0X", then decodes as bytes_fromhex (positions
// in its errors count from after the prefix).
ruvo::Bytes hexstr_to_bytes(std::string_view input_str);

// Lower-case hexadecimal, two digits per byte, no prefix.
std::string bytes_to_hex(ruvo::ByteView bytes);

// The byte-literal notation of a byte string: b'ab\x00' (double quotes when
// the bytes hold a single quote and no double quote).
std::string bytes_literal(ruvo::ByteView bytes);

// Fills `out` from the operating system's cryptographic random source;
// ruvo::RuntimeError when the source fails. Thread-safe.
void system_random_bytes(std::span<std::uint8_t> out);

// The process-wide default pseudo-random generator of random() (not
// cryptographically strong); each thread has its own.
std::mt19937_64& default_random_generator();

namespace detail {
// Throws ruvo::ValueError "bad <name> initializer <what>".
[[noreturn]] void throw_bad_initializer(std::string_view name, std::string_view what);
}  // namespace detail

template <std::size_t N, FixedName Name>
class SizedBytes {
 public:
  static constexpr std::string_view NAME = Name.view();
  static constexpr std::size_t _size = N;
  static constexpr std::size_t SIZE = N;
  // N zero bytes.
  static const SizedBytes zeros;

  constexpr SizedBytes() noexcept = default;
  constexpr explicit SizedBytes(const std::array<std::uint8_t, N>& bytes) noexcept : b_(bytes) {}
  // A plain byte string; its length must be N.
  explicit SizedBytes(ruvo::ByteView bytes) {
    if (bytes.size() != N) detail::throw_bad_initializer(NAME, bytes_literal(bytes));
    std::copy(bytes.begin(), bytes.end(), b_.begin());
  }
  explicit SizedBytes(const ruvo::Bytes& bytes) : SizedBytes(ruvo::ByteView(bytes)) {}
  // A sized byte string of another length always fails (the message shows
  // its hex text form).
  template <std::size_t M, FixedName Other>
    requires(M != N)
  explicit SizedBytes(const SizedBytes<M, Other>& other) {
    detail::throw_bad_initializer(NAME, other.hex());
  }
  // A sized byte string of the same length but another type.
  template <FixedName Other>
    requires(Other.view() != Name.view())
  constexpr explicit SizedBytes(const SizedBytes<N, Other>& other) noexcept : b_(other.array()) {}

  static SizedBytes from_bytes(ruvo::ByteView blob) { return SizedBytes(blob); }
  static SizedBytes from_hexstr(std::string_view input_str) { return SizedBytes(hexstr_to_bytes(input_str)); }
  // One read of N bytes; a short read fails with the length message naming
  // the bytes read (they stay consumed).
  static SizedBytes parse(ByteReader& f) { return SizedBytes(f.read(N)); }
  void stream(ByteWriter& f) const { f.write(ruvo::ByteView(b_)); }

  // N random bytes from the generator (a std::uniform_random_bit_generator).
  template <class Generator>
  static SizedBytes random(Generator& r) {
    SizedBytes out;
    std::uniform_int_distribution<std::uint64_t> words;
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t w = words(r);
      for (std::size_t j = i; j < i + 8 && j < N; ++j, w >>= 8) out.b_[j] = static_cast<std::uint8_t>(w & 0xff);
    }
    return out;
  }
  static SizedBytes random() { return random(default_random_generator()); }
  // N bytes from the operating system's cryptographic random source.
  static SizedBytes secret() {
    SizedBytes out;
    system_random_bytes(out.b_);
    return out;
  }

  constexpr const std::uint8_t* data() const noexcept { return b_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  constexpr const std::uint8_t* begin() const noexcept { return b_.data(); }
  constexpr const std::uint8_t* end() const noexcept { return b_.data() + N; }
  constexpr std::uint8_t operator[](std::size_t i) const noexcept { return b_[i]; }
  constexpr const std::array<std::uint8_t, N>& array() const noexcept { return b_; }
  ruvo::ByteView view() const noexcept { return ruvo::ByteView(b_); }
  operator ruvo::ByteView() const noexcept { return view(); }  // NOLINT: a sized value is a byte string

  // The plain byte string with the same bytes.
  ruvo::Bytes to_bytes() const { return ruvo::Bytes(b_.begin(), b_.end()); }
  ruvo::Bytes stream_to_bytes() const { return to_bytes(); }
  // The text form: lower-case hex, no prefix.
  std::string hex() const { return bytes_to_hex(view()); }
  // The debug form: "<bytes4: 0a1b2cff>".
  std::string repr() const { return "<" + std::string(NAME) + ": " + hex() + ">"; }

  friend constexpr bool operator==(const SizedBytes&, const SizedBytes&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const SizedBytes& a, const SizedBytes& b) noexcept {
    return a.b_ <=> b.b_;
  }
  friend bool operator==(const SizedBytes& a, ruvo::ByteView b) noexcept {
    return b.size() == N && std::equal(b.begin(), b.end(), a.b_.begin());
  }
  friend bool operator==(const SizedBytes& a, const ruvo::Bytes& b) noexcept { return a == ruvo::ByteView(b); }
  friend std::ostream& operator<<(std::ostream& os, const SizedBytes& v) { return os << v.hex(); }

 private:
  std::array<std::uint8_t, N> b_{};
};

template <std::size_t N, FixedName Name>
inline constexpr SizedBytes<N, Name> SizedBytes<N, Name>::zeros{};

// Whether T is one of the sized byte string types.
template <class T>
struct is_sized_bytes : std::false_type {};
template <std::size_t N, FixedName Name>
struct is_sized_bytes<SizedBytes<N, Name>> : std::true_type {};
template <class T>
inline constexpr bool is_sized_bytes_v = is_sized_bytes<std::remove_cvref_t<T>>::value;
template <class T>
concept SizedByteString = is_sized_bytes_v<T>;

// The text form (lower-case hex).
template <std::size_t N, FixedName Name>
std::string to_string(const SizedBytes<N, Name>& v) {
  return v.hex();
}

// Hash of a byte string's content; a sized value hashes like the plain byte
// string with the same bytes.
std::size_t hash_bytes(ruvo::ByteView bytes) noexcept;

}  // namespace qvrx_rs

template <std::size_t N, qvrx_rs::FixedName Name>
struct std::hash<qvrx_rs::SizedBytes<N, Name>> {
  std::size_t operator()(const qvrx_rs::SizedBytes<N, Name>& v) const noexcept { return qvrx_rs::hash_bytes(v); }
};
