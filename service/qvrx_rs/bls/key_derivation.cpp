#include "qvrx_rs/bls/key_derivation.hpp"

#include <string_view>
#include <vector>

namespace qvrx_rs::bls {

namespace {

constexpr std::string_view KEYGEN_SALT = "BLS-SIG-KEYGEN-SALT-";
constexpr std::size_t KEYGEN_OKM_BYTES = 48;  // ceil(3 * ceil(log2(r)) / 16)
constexpr std::size_t LAMPORT_CHUNKS = 255;
constexpr std::size_t LAMPORT_BYTES = LAMPORT_CHUNKS * 32;

void big_endian_u32(std::uint32_t value, std::uint8_t (&out)[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

Scalar hkdf_mod_r(ruvo::ByteView ikm, ruvo::ByteView key_info) {
  // The salt of the first attempt is a constant: hashed once per process.
  static const Digest first_salt =
      sha256(ruvo::ByteView(reinterpret_cast<const std::uint8_t*>(KEYGEN_SALT.data()), KEYGEN_SALT.size()));
  const std::uint8_t ikm_suffix = 0;  // IKM || I2OSP(0, 1), fed in two pieces so the secret is not copied
  std::vector<std::uint8_t> info(key_info.begin(), key_info.end());
  info.push_back(0);  // key_info || I2OSP(L, 2)
  info.push_back(static_cast<std::uint8_t>(KEYGEN_OKM_BYTES));
  Digest salt = first_salt;
  Scalar sk;
  while (true) {
    crypto::HmacSha256 extract(salt);
    extract.update(ikm).update(&ikm_suffix, 1);
    Digest prk = extract.finish();
    std::uint8_t okm[KEYGEN_OKM_BYTES];
    crypto::hkdf_sha256_expand(prk, info, okm);
    sk = scalar_reduce_be(okm, sizeof okm);
    secure_wipe(okm, sizeof okm);
    secure_wipe(prk.data(), prk.size());
    if (!scalar_is_zero(sk)) break;
    salt = sha256(salt);  // practically never: a zero key restarts with the next salt
  }
  return sk;
}

Digest parent_sk_to_lamport_pk(const Scalar& parent, std::uint32_t index) {
  std::uint8_t salt[4];
  big_endian_u32(index, salt);
  // The two halves' keys, the secret and its flip_bits, side by side: their
  // HKDF chains and then the 510 chunk hashes run several at a time.
  std::uint8_t ikm[64];
  scalar_to_be(parent, ikm);
  for (int i = 0; i < 32; ++i) ikm[32 + i] = static_cast<std::uint8_t>(~ikm[i]);
  std::vector<std::uint8_t> lamport(2 * LAMPORT_BYTES);
  crypto::hkdf_sha256_many(salt, ikm, 2, {}, lamport);
  crypto::sha256_many(lamport.data(), 2 * LAMPORT_CHUNKS, lamport.data());
  // The compressed key: the hash of the 510 chunk hashes in order.
  Digest compressed = sha256(lamport.data(), lamport.size());
  secure_wipe(lamport.data(), lamport.size());
  secure_wipe(ikm, sizeof ikm);
  return compressed;
}

Scalar derive_child_sk_hardened(const Scalar& parent, std::uint32_t index) {
  Digest lamport_pk = parent_sk_to_lamport_pk(parent, index);
  return hkdf_mod_r(lamport_pk);
}

Scalar unhardened_tweak(const std::array<std::uint8_t, 48>& parent_pk, std::uint32_t index) {
  std::uint8_t index_bytes[4];
  big_endian_u32(index, index_bytes);
  Digest digest = sha256({ruvo::ByteView(parent_pk), ruvo::ByteView(index_bytes)});
  return scalar_reduce_be(digest.data(), digest.size());
}

}  // namespace qvrx_rs::bls
