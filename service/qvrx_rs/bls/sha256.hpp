#pragma once
// The BLS code's SHA-256 and HKDF-SHA256: the service's shared ones
// (crypto/sha256.hpp), named in this library's namespace.

#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"

namespace qvrx_rs::bls {

using Digest = crypto::Sha256Digest;
using crypto::secure_wipe;
using crypto::sha256;

// HKDF-Expand(HKDF-Extract(salt, ikm), info, out.size()) into out (at most
// 255 * 32 bytes, else ruvo::ValueError).
inline void hkdf_sha256(ruvo::ByteView salt, ruvo::ByteView ikm, ruvo::ByteView info, std::span<std::uint8_t> out) {
  crypto::hkdf_sha256(salt, ikm, info, out);
}

}  // namespace qvrx_rs::bls
