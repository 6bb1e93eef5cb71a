#pragma once
// The integer form of atoms: signed big-endian two's complement in the fewest
// bytes that keep the value, zero as the empty atom. Reading accepts any
// length (00 00 01 is 1, FF FF is -1) and never fails. No size bound either
// way: callers that take outside integers bound them by cost.
//
// Pure functions; any thread.

#include <gmpxx.h>

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace rlvm {

mpz_class int_from_bytes(ruvo::ByteView blob);
ruvo::Bytes int_to_bytes(const mpz_class& v);
ruvo::Bytes int_to_bytes(std::int64_t v);
// Bytes of |v|: (significant bits of |v| + 7) / 8; 0 for 0. The sign takes no
// room here, so 128 and -129 give 1.
std::size_t limbs_for_int(const mpz_class& v);

// 64-bit integers as big integers on every platform (GMP's long is 32 bits
// on Windows).
mpz_class mpz_from_uint64(std::uint64_t v);
mpz_class mpz_from_int64(std::int64_t v);

// The value of an atom of at most 8 bytes as an int64 (the common case of
// small numbers); none for longer atoms.
std::optional<std::int64_t> int64_from_bytes(ruvo::ByteView blob) noexcept;

}  // namespace rlvm
