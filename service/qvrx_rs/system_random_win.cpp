/*
 * Fills a byte span from the Windows system-preferred random generator, throwing when the call
 * returns a nonzero status.
 */
#include <windows.h>

#include <bcrypt.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"

namespace qvrx_rs {

void system_random_bytes(std::span<std::uint8_t> out) {
  if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw ruvo::RuntimeError("the system random source failed");
  }
}

}  // namespace qvrx_rs
