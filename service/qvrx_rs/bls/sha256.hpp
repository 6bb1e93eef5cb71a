#pragma once
// SHA-256 and HKDF-SHA256 (RFC 5869) through OpenSSL, the only hash the BLS
// code uses. Thread-safe; OpenSSL failures throw ruvo::RuntimeError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.hpp"

namespace qvrx_rs::bls {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the concatenation of the parts.
Digest sha256(std::initializer_list<ruvo::ByteView> parts);
inline Digest sha256(ruvo::ByteView data) { return sha256({data}); }

// HKDF-Expand(HKDF-Extract(salt, ikm), info, out.size()) into out (at most
// 255 * 32 bytes).
void hkdf_sha256(ruvo::ByteView salt, ruvo::ByteView ikm, ruvo::ByteView info, std::span<std::uint8_t> out);

// Overwrites memory that held secrets, in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size);

}  // namespace qvrx_rs::bls
