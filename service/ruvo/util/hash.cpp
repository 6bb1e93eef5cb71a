#include "ruvo/util/hash.hpp"

#include <openssl/evp.h>

#include "base/error_kinds.hpp"

namespace ruvo::util {

qvrx_rs::bytes32 std_hash(ruvo::ByteView b) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(b.data(), b.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw ruvo::RuntimeError("SHA-256 failed");
  }
  return qvrx_rs::bytes32(digest);
}

}  // namespace ruvo::util
