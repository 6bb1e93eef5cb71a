#pragma once
// Bech32m text (BIP-173 layout with the BIP-350 checksum constant) and the
// puzzle-hash addresses built on it. Stateless and thread-safe. Bad input
// fails with ruvo::ValueError ("Invalid Address", "Invalid Value",
// "Invalid bits"); bech32_decode only tests validity and reports a defect as
// an empty result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_bytes.hpp"

namespace ruvo::util {

// The 32 data characters; the character at index v stands for the value v.
inline constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// The Bech32m checksum constant. The Bech32 constant 1 is accepted nowhere.
inline constexpr std::uint32_t M = 0x2BC830A3;

// 5-bit values (0..31) between the Bech32 operations.
using Bech32Data = std::vector<std::uint8_t>;

std::uint32_t bech32_polymod(const std::vector<std::uint8_t>& values);
std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp);
// `data` includes the six checksum values.
bool bech32_verify_checksum(std::string_view hrp, const Bech32Data& data);
// The six checksum values of `data` (without checksum).
Bech32Data bech32_create_checksum(std::string_view hrp, const Bech32Data& data);
// The HRP unchanged, "1", then the data and checksum characters. No length
// limit. A value above 31: ruvo::ValueError "Invalid Value".
std::string bech32_encode(std::string_view hrp, const Bech32Data& data);

struct Bech32Decoded {
  std::string hrp;  // lower case
  Bech32Data data;  // without the six checksum values
};
// Nothing when the text is not valid Bech32m (surrounding white space is
// ignored; mixed case, characters outside printable ASCII, a bad separator,
// a text longer than max_length or a wrong checksum are defects).
std::optional<Bech32Decoded> bech32_decode(std::string_view bech, std::size_t max_length = 90);

// Regroups the bit stream of `data` from `frombits`-bit groups to
// `tobits`-bit groups (each 1..8), most significant bits first.
// ruvo::ValueError "Invalid Value" for a value wider than frombits;
// "Invalid bits" without padding when leftover bits are too many or not zero.
std::vector<std::uint8_t> convertbits(ruvo::ByteView data, int frombits, int tobits, bool pad = true);

std::string encode_puzzle_hash(const qvrx_rs::bytes32& puzzle_hash, std::string_view prefix);
// Any prefix is accepted. "Invalid Address" for text that does not decode;
// the bytes32 length error when the data do not carry 32 bytes.
qvrx_rs::bytes32 decode_puzzle_hash(std::string_view address);

}  // namespace ruvo::util
