// Addresses typed by users: bech32m text. A text that decodes must encode back
// to itself (lower case), and a puzzle-hash address must give back its hash.

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "fuzz_target.hpp"
#include "ruvo/util/bech32m.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = ruvo::util::bech32_decode(text);
  if (decoded) {
    // The decoder ignores surrounding white space (Unicode's, not only ASCII's),
    // so the encoding must stand inside the lower-cased input and decode again
    // to the same value.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string encoded = ruvo::util::bech32_encode(decoded->hrp, decoded->data);
    quorvex::fuzz::check(lower.find(encoded) != std::string::npos, "a decoded address encodes to another text");
    const auto again = ruvo::util::bech32_decode(encoded);
    quorvex::fuzz::check(again && again->hrp == decoded->hrp && again->data == decoded->data,
                         "an encoded address decodes to another value");
  }
  try {
    const auto hash = ruvo::util::decode_puzzle_hash(text);
    if (decoded) {
      quorvex::fuzz::check(ruvo::util::decode_puzzle_hash(ruvo::util::encode_puzzle_hash(hash, decoded->hrp)) == hash,
                           "a puzzle hash does not survive its address");
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
