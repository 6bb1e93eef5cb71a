/*
 * Converts a secret scalar to and from bytes and hex text, and derives the public key and a hash
 * from it. Text input is first turned into bytes and then passes through from_bytes, so the length
 * and range checks sit in one place. Text output and the hash both start from to_bytes and wipe
 * that copy once it has been used; what to_bytes and to_json_text return is the caller's to wipe.
 */
#include "qvrx_rs/bls/private_key.hpp"

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/hex_text.hpp"
#include "qvrx_rs/bls/point_decoding.hpp"
#include "qvrx_rs/bls/sha256.hpp"

namespace qvrx_rs {

PrivateKey::~PrivateKey() { bls::secure_wipe(&scalar_, sizeof scalar_); }

PrivateKey PrivateKey::from_bytes(ruvo::ByteView bytes) {
  if (bytes.size() != SIZE) throw ruvo::ValueError(bls::length_error_text("PrivateKey", SIZE, bytes.size()));
  bls::Scalar scalar;
  if (!bls::scalar_from_be(bytes.data(), scalar)) {
    throw ruvo::ValueError("PrivateKey: value is not below the group order");
  }
  return PrivateKey(scalar);
}

PrivateKey PrivateKey::from_json_text(std::string_view text) {
  std::vector<std::uint8_t> bytes = bls::from_hex(text, "PrivateKey");
  PrivateKey key = from_bytes(bytes);
  bls::secure_wipe(bytes.data(), bytes.size());
  return key;
}

std::array<std::uint8_t, PrivateKey::SIZE> PrivateKey::to_bytes() const {
  std::array<std::uint8_t, SIZE> out{};
  bls::scalar_to_be(scalar_, out.data());
  return out;
}

std::string PrivateKey::to_json_text() const {
  auto bytes = to_bytes();
  std::string text = "0x" + bls::to_hex(bytes);
  bls::secure_wipe(bytes.data(), bytes.size());
  return text;
}

G1Element PrivateKey::get_g1() const { return G1Element(bls::g1_mul_generator(scalar_)); }

}  // namespace qvrx_rs

std::size_t std::hash<qvrx_rs::PrivateKey>::operator()(const qvrx_rs::PrivateKey& key) const noexcept {
  // Hashing the secret itself would hand it to whatever table holds the
  // key; a digest of it serves equally well.
  auto bytes = key.to_bytes();
  qvrx_rs::bls::Digest digest = qvrx_rs::bls::sha256(bytes);
  qvrx_rs::bls::secure_wipe(bytes.data(), bytes.size());
  std::size_t out = 0;
  // Packs the first eight digest bytes big-endian: digest[0] ends in the top byte of a 64-bit
  // size_t.
  for (int i = 0; i < 8; ++i) out = (out << 8) | digest[i];
  return out;
}
