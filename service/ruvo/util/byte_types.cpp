/*
 * Forwards both conversions to qvrx_rs; the only thing added here is the leading "0x".
 */
#include "ruvo/util/byte_types.hpp"

#include "qvrx_rs/sized_byte_class.hpp"

namespace ruvo::util {

ruvo::Bytes hexstr_to_bytes(std::string_view input_str) { return qvrx_rs::hexstr_to_bytes(input_str); }

std::string bytes_to_prefixed_hex(ruvo::ByteView bytes) { return "0x" + qvrx_rs::bytes_to_hex(bytes); }

}  // namespace ruvo::util
