#pragma once
// AugSchemeMPL: the message-augmentation BLS signature scheme of the IETF
// BLS signature draft with ciphersuite
// BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG_ (public keys in G1,
// signatures in G2), with key generation and child-key derivation.
//
// A signature is sk * H(pk || message), H hashing to G2 under the
// ciphersuite's tag. Signing with a prepended key other than the signer's
// own lets shares add up: sign(sk1, m, pk1 + pk2) + sign(sk2, m, pk1 + pk2)
// is the signature of sk1 + sk2 over m. All operations are static and
// thread-safe; secrets are handled in constant time.

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"

namespace qvrx_rs {

class AugSchemeMPL {
 public:
  AugSchemeMPL() = delete;

  static constexpr std::string_view CIPHERSUITE_ID = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_AUG_";

  // KeyGen (HKDF-SHA256 mod r, EIP-2333's derive_master_SK) of a seed of at
  // least 32 bytes; ruvo::ValueError for a shorter seed.
  static PrivateKey key_gen(ruvo::ByteView seed);

  // Signs pk || message with pk the signer's own public key.
  static G2Element sign(const PrivateKey& sk, ruvo::ByteView message);
  // Signs prepend_pk || message.
  static G2Element sign(const PrivateKey& sk, ruvo::ByteView message, const G1Element& prepend_pk);

  // Hardened child key of EIP-2333 (derive_child_SK).
  static PrivateKey derive_child_sk(const PrivateKey& sk, std::uint32_t index);

  // Unhardened child key: sk + SHA-256(pk || index) mod r (see
  // key_derivation.hpp); its public key is derive_child_pk_unhardened of sk's
  // public key with the same index.
  static PrivateKey derive_child_sk_unhardened(const PrivateKey& sk, std::uint32_t index);
  static G1Element derive_child_pk_unhardened(const G1Element& pk, std::uint32_t index);
};

}  // namespace qvrx_rs
