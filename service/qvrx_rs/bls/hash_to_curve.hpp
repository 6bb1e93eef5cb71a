#pragma once
// Hashing to G2 (RFC 9380, suite BLS12381G2_XMD:SHA-256_SSWU_RO_):
// expand_message_xmd with SHA-256, hash_to_field into Fp2, the simplified
// SWU map onto a 3-isogenous curve, the 3-isogeny, and cofactor clearing.
// Messages and domain tags are public; the functions are thread-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/fp2.hpp"
#include "qvrx_rs/bls/g2_point.hpp"

namespace qvrx_rs::bls {

// len_in_bytes uniform bytes from msg under the domain tag dst (at most 255
// bytes); ruvo::ValueError for a longer tag or a length over 255 * 32.
std::vector<std::uint8_t> expand_message_xmd(ruvo::ByteView msg, std::string_view dst, std::size_t len_in_bytes);

// The two field elements u[0], u[1] of hash_to_field (count 2, L = 64).
void hash_to_field_fp2(ruvo::ByteView msg, std::string_view dst, Fp2 (&u)[2]);

// map_to_curve: the SWU map and the isogeny, a point of the curve that is not
// yet in G2.
G2Point map_to_curve_g2(const Fp2& u);

// hash_to_curve: a point of G2.
G2Point hash_to_g2(ruvo::ByteView msg, std::string_view dst);

}  // namespace qvrx_rs::bls
