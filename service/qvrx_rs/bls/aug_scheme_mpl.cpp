/*
 * Derives BLS private keys from seeds or parent keys and signs messages by hashing to G2 and
 * multiplying by the secret scalar. The two-argument sign hands the signer's own G1 key to the
 * three-argument one, which does the work. Both unhardened derivations compute their tweak from
 * the same inputs, so private and public children stay paired.
 */
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"

#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/hash_to_curve.hpp"
#include "qvrx_rs/bls/key_derivation.hpp"

namespace qvrx_rs {

namespace {

constexpr std::size_t MIN_SEED_BYTES = 32;

}  // namespace

PrivateKey AugSchemeMPL::key_gen(ruvo::ByteView seed) {
  if (seed.size() < MIN_SEED_BYTES) {
    throw ruvo::ValueError("Seed size must be at least 32 bytes, got " + std::to_string(seed.size()));
  }
  return PrivateKey(bls::hkdf_mod_r(seed));
}

G2Element AugSchemeMPL::sign(const PrivateKey& sk, ruvo::ByteView message) { return sign(sk, message, sk.get_g1()); }

G2Element AugSchemeMPL::sign(const PrivateKey& sk, ruvo::ByteView message, const G1Element& prepend_pk) {
  auto pk_bytes = prepend_pk.to_bytes();
  // Key bytes first, then the message, with no separator; another order would hash to another
  // point and change every signature.
  std::vector<std::uint8_t> augmented(pk_bytes.begin(), pk_bytes.end());
  augmented.insert(augmented.end(), message.begin(), message.end());
  bls::G2Point h = bls::hash_to_g2(augmented, CIPHERSUITE_ID);
  return G2Element(bls::g2_mul(h, sk.scalar()));
}

PrivateKey AugSchemeMPL::derive_child_sk(const PrivateKey& sk, std::uint32_t index) {
  return PrivateKey(bls::derive_child_sk_hardened(sk.scalar(), index));
}

PrivateKey AugSchemeMPL::derive_child_sk_unhardened(const PrivateKey& sk, std::uint32_t index) {
  // Only public data enters the tweak t, so pk alone suffices for the public side: (sk + t)G = pk
  // + tG.
  bls::Scalar tweak = bls::unhardened_tweak(sk.get_g1().to_bytes(), index);
  return PrivateKey(bls::scalar_add(sk.scalar(), tweak));
}

G1Element AugSchemeMPL::derive_child_pk_unhardened(const G1Element& pk, std::uint32_t index) {
  bls::Scalar tweak = bls::unhardened_tweak(pk.to_bytes(), index);
  return pk + G1Element(bls::g1_mul_generator(tweak));
}

}  // namespace qvrx_rs
