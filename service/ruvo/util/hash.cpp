/*
 * Hashes the viewed bytes with crypto::sha256 and wraps the digest as a bytes32.
 */
#include "ruvo/util/hash.hpp"

#include "crypto/sha256.hpp"

namespace ruvo::util {

qvrx_rs::bytes32 std_hash(ruvo::ByteView b) { return qvrx_rs::bytes32(crypto::sha256(b)); }

}  // namespace ruvo::util
