#pragma once
// Secret-key generation and child-key derivation.
//
// - hkdf_mod_r: KeyGen of the IETF BLS signature draft (version 4 on), equal
//   to HKDF_mod_r of EIP-2333: HKDF-SHA256 with the salt
//   "BLS-SIG-KEYGEN-SALT-" hashed once per attempt, 48 output bytes mod r.
// - derive_child_sk_hardened: derive_child_SK of EIP-2333 (Lamport keys).
// - unhardened_tweak: the scheme of our own for unhardened children, where a
//   child's public key follows from the parent's public key alone:
//     tweak = SHA-256(parent_pk (48 bytes) || index (4 bytes, big-endian)) mod r
//     child_sk = parent_sk + tweak          child_pk = parent_pk + tweak * G1
//   so the public key of the child of sk is the child of sk's public key.
// Secrets passing through are wiped from the buffers used here.

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/scalar.hpp"
#include "qvrx_rs/bls/sha256.hpp"

namespace qvrx_rs::bls {

Scalar hkdf_mod_r(ruvo::ByteView ikm, ruvo::ByteView key_info = {});

// The compressed Lamport public key of EIP-2333 (parent_SK_to_lamport_PK).
Digest parent_sk_to_lamport_pk(const Scalar& parent, std::uint32_t index);

Scalar derive_child_sk_hardened(const Scalar& parent, std::uint32_t index);

Scalar unhardened_tweak(const std::array<std::uint8_t, 48>& parent_pk, std::uint32_t index);

}  // namespace qvrx_rs::bls
