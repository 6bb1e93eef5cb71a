/*
 * Converts G2 points to and from 96 compressed bytes or hex, and adds, negates and compares them.
 * The byte and JSON readers go through decode, which throws on any outcome but ok. Text and hash
 * output start from to_bytes.
 */
#include "qvrx_rs/bls/g2_element.hpp"

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/hex_text.hpp"

namespace qvrx_rs {

namespace {

constexpr std::string_view TYPE_NAME = "G2Element";

G2Element decode(ruvo::ByteView bytes, bool check_subgroup) {
  if (bytes.size() != G2Element::SIZE) {
    throw ruvo::ValueError(bls::length_error_text(TYPE_NAME, G2Element::SIZE, bytes.size()));
  }
  bls::G2Point point;
  bls::PointDecoding outcome = bls::g2_decompress(bytes.data(), point, check_subgroup);
  // This must come before the point is used, as g2_decompress leaves its output argument unwritten
  // on failure.
  if (outcome != bls::PointDecoding::ok) throw ruvo::ValueError(bls::decoding_error_text(TYPE_NAME, outcome));
  return G2Element(point);
}

}  // namespace

G2Element G2Element::from_bytes(ruvo::ByteView bytes) { return decode(bytes, true); }

// Only the psi comparison of g2_in_subgroup is skipped; bad flags, coordinates not below p and an
// x off the curve still throw.
G2Element G2Element::from_bytes_unchecked(ruvo::ByteView bytes) { return decode(bytes, false); }

G2Element G2Element::from_json_text(std::string_view text) { return from_bytes(bls::from_hex(text, TYPE_NAME)); }

G2Element G2Element::generator() { return G2Element(bls::g2_generator()); }

std::array<std::uint8_t, G2Element::SIZE> G2Element::to_bytes() const {
  std::array<std::uint8_t, SIZE> out{};
  bls::g2_compress(point_, out.data());
  return out;
}

std::string G2Element::hex() const { return bls::to_hex(to_bytes()); }

std::string G2Element::to_json_text() const { return "0x" + hex(); }

G2Element G2Element::operator+(const G2Element& other) const { return G2Element(bls::point_add(point_, other.point_)); }

G2Element& G2Element::operator+=(const G2Element& other) { return *this = *this + other; }

G2Element G2Element::operator-() const { return G2Element(bls::point_negate(point_)); }

bool operator==(const G2Element& a, const G2Element& b) { return bls::point_equal(a.point_, b.point_); }

}  // namespace qvrx_rs

std::size_t std::hash<qvrx_rs::G2Element>::operator()(const qvrx_rs::G2Element& element) const noexcept {
  auto bytes = element.to_bytes();
  // The view carries its length, so zero bytes count too, such as the 95 after 0xc0 in the
  // identity's encoding.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
