/*
 * Turns the JSON vectors into the byte arrays the library takes, packs and unpacks the leaves of a
 * proof, and computes SHA-256 and ChaCha20 through OpenSSL so that tests can compare against a
 * second implementation.
 */
#pragma once
// Helpers for this library's tests only (header-only so the library itself
// does not depend on JSON): the reference vectors, hex, and OpenSSL cross-checks.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "qvrxpos/bits.hpp"
#include "support/test_paths.hpp"

namespace qvrxpos::test {

inline nlohmann::json load_vectors() {
  return nlohmann::json::parse(quorvex::test::read_data_file("pos_vectors_k18.json"));
}

inline ruvo::Bytes from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  ruvo::Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::array<std::uint8_t, 32> to_array(const ruvo::Bytes& bytes) {
  if (bytes.size() != 32) throw std::invalid_argument("not 32 bytes");
  std::array<std::uint8_t, 32> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline std::uint64_t leaf(const ruvo::Bytes& proof, int k, int index) {
  ruvo::Bytes padded = proof;
  // The extra zero bytes give a read of the last leaf room past the end of the proof.
  padded.resize(proof.size() + 8);
  // Leaves are packed without gaps: with k = 18, leaf 3 starts at bit 54, which is bit 6 of byte
  // 6.
  return read_bits(padded.data(), std::uint64_t(index) * k, k);
}

inline ruvo::Bytes pack_leaves(const std::vector<std::uint64_t>& x, int k) {
  // The buffer must start as zeros because the leaves are ORed in. The spare 8 bytes are cut off
  // afterwards; 64 leaves of 18 bits leave exactly 144 bytes.
  ruvo::Bytes out(x.size() * k / 8 + 8, 0);
  for (std::size_t i = 0; i < x.size(); ++i) or_bits(out.data(), i * k, x[i], k);
  out.resize(x.size() * k / 8);
  return out;
}

inline std::array<std::uint8_t, 32> openssl_sha256(const ruvo::Bytes& data) {
  std::array<std::uint8_t, 32> out;
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

// One ChaCha20 keystream block with a zero nonce, through OpenSSL.
inline ruvo::Bytes openssl_chacha20(const std::array<std::uint8_t, 32>& key, std::uint32_t block) {
  // OpenSSL takes the block counter from the front of the IV, low byte first: block 12345 (0x3039)
  // starts 39 30 00 00. The rest is the zero nonce.
  std::uint8_t iv[16] = {std::uint8_t(block), std::uint8_t(block >> 8), std::uint8_t(block >> 16),
                         std::uint8_t(block >> 24)};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
  // Encrypting zeros yields the keystream itself.
  std::uint8_t zeros[64] = {};
  ruvo::Bytes out(64);
  int size = 0;
  EVP_EncryptUpdate(ctx, out.data(), &size, zeros, 64);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace qvrxpos::test
