/*
 * Wraps G1 curve arithmetic as a value type whose bytes are validated on the way in. Binary and
 * JSON input both end in decode, which turns a failed outcome into an exception. Hex, JSON,
 * fingerprint and hash all start from to_bytes, so they agree for equal points.
 */
#include "qvrx_rs/bls/g1_element.hpp"

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/hex_text.hpp"
#include "qvrx_rs/bls/sha256.hpp"

namespace qvrx_rs {

namespace {

constexpr std::string_view TYPE_NAME = "G1Element";

G1Element decode(ruvo::ByteView bytes, bool check_subgroup) {
  // The length is tested first because g1_decompress takes a bare pointer and reads 48 bytes
  // whatever the view holds.
  if (bytes.size() != G1Element::SIZE) {
    throw ruvo::ValueError(bls::length_error_text(TYPE_NAME, G1Element::SIZE, bytes.size()));
  }
  bls::G1Point point;
  bls::PointDecoding outcome = bls::g1_decompress(bytes.data(), point, check_subgroup);
  if (outcome != bls::PointDecoding::ok) throw ruvo::ValueError(bls::decoding_error_text(TYPE_NAME, outcome));
  return G1Element(point);
}

}  // namespace

G1Element G1Element::from_bytes(ruvo::ByteView bytes) { return decode(bytes, true); }

G1Element G1Element::from_bytes_unchecked(ruvo::ByteView bytes) { return decode(bytes, false); }

G1Element G1Element::from_json_text(std::string_view text) { return from_bytes(bls::from_hex(text, TYPE_NAME)); }

G1Element G1Element::generator() { return G1Element(bls::g1_generator()); }

std::array<std::uint8_t, G1Element::SIZE> G1Element::to_bytes() const {
  std::array<std::uint8_t, SIZE> out{};
  bls::g1_compress(point_, out.data());
  return out;
}

std::string G1Element::hex() const { return bls::to_hex(to_bytes()); }

std::string G1Element::to_json_text() const { return "0x" + hex(); }

std::uint32_t G1Element::get_fingerprint() const {
  bls::Digest digest = bls::sha256(to_bytes());
  // Each shifted byte is widened first, since 0x80 or more moved up 24 bits would not fit a signed
  // int. Digest bytes 01 02 03 04 give 0x01020304.
  return (static_cast<std::uint32_t>(digest[0]) << 24) | (static_cast<std::uint32_t>(digest[1]) << 16) |
         (static_cast<std::uint32_t>(digest[2]) << 8) | digest[3];
}

G1Element G1Element::operator+(const G1Element& other) const { return G1Element(bls::point_add(point_, other.point_)); }

G1Element& G1Element::operator+=(const G1Element& other) { return *this = *this + other; }

G1Element G1Element::operator-() const { return G1Element(bls::point_negate(point_)); }

bool operator==(const G1Element& a, const G1Element& b) { return bls::point_equal(a.point_, b.point_); }

}  // namespace qvrx_rs

// One point has many projective coordinate triples, so the compressed bytes are hashed: they are
// the same for all of them, which keeps the hash consistent with operator==.
std::size_t std::hash<qvrx_rs::G1Element>::operator()(const qvrx_rs::G1Element& element) const noexcept {
  auto bytes = element.to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
