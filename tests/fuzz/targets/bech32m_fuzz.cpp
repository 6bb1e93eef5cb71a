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
    // Surrounding white space is ignored by the decoder, so compare without it.
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    std::string lower = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    quorvex::fuzz::check(ruvo::util::bech32_encode(decoded->hrp, decoded->data) == lower,
                         "a decoded address encodes to another text");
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
