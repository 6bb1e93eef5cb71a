#pragma once
// Unicode compatibility decomposition (NFKD) of UTF-8 text, as BIP-39 asks of a
// mnemonic and its passphrase before they become a seed. ICU does it on Linux,
// the system's normalisation API on Windows.

#include <string>
#include <string_view>

namespace ruvo::util {

// The NFKD form of `utf8`, in UTF-8. Throws ruvo::ValueError when `utf8` is not
// valid UTF-8 or cannot be normalised, ruvo::RuntimeError when normalisation is
// not available. Intermediate copies are wiped: the text may be a secret.
std::string nfkd_utf8(std::string_view utf8);

}  // namespace ruvo::util
