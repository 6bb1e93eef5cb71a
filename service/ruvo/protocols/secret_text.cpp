/*
 * Reads and writes the secret unmasked through the shared text functions, adding no format of its
 * own.
 */
#include "ruvo/protocols/secret_text.hpp"

#include "ruvo/util/streamable_binary.hpp"

namespace ruvo::protocols {

SecretText SecretText::parse(qvrx_rs::ByteReader& f) { return SecretText(util::parse_str(f)); }

void SecretText::stream(qvrx_rs::ByteWriter& f) const { util::stream_str(value_, f); }

}  // namespace ruvo::protocols
