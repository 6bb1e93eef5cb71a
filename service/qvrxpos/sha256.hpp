#pragma once
// The plot format's SHA-256: the service's shared one (crypto/sha256.hpp),
// named in this library's namespace.

#include "crypto/sha256.hpp"

namespace qvrxpos {

using Digest = crypto::Sha256Digest;
using crypto::sha256;

}  // namespace qvrxpos
