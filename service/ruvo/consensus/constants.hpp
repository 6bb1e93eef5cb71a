#pragma once
// Deriving a changed copy of a constants record from named overrides, as the
// configuration gives them: changes written as text are hexadecimal bytes.
// Logs to "ruvo.consensus.constants". Stateless; any thread.

#include <string>
#include <variant>

#include <gmpxx.h>

#include "base/bytes.hpp"
#include "ruvo/types/consensus_constants.hpp"
#include "ruvo/util/ordered_map.hpp"

namespace ruvo::consensus {

// An override's value: hexadecimal text, an integer, or bytes.
using ConstantInput = std::variant<std::string, mpz_class, ruvo::Bytes>;

// Field name -> value, in the order given.
using ConstantOverrides = util::OrderedMap<std::string, ConstantInput>;

// A new record equal to `constants` but for the changes:
// - a name that is no field is dropped, with the warning
//   "invalid key in network configuration (config.yaml) "<name>". Ignoring"
//   (the name NETWORK_TYPE silently);
// - a text value is decoded as hexadecimal (optional 0x) into bytes, for any
//   field; other values are taken as they are;
// - a changed AGG_SIG_ME_ADDITIONAL_DATA D brings along the six derived
//   signature-data fields, each std_hash(D + one byte 0x2B..0x30), unless the
//   change names that field itself.
// Fails (and makes no record) with ruvo::ValueError for text that is not
// hexadecimal and with the errors of types::replace for a value the field
// does not take.
types::ConsensusConstants replace_str_to_bytes(const types::ConsensusConstants& constants,
                                               const ConstantOverrides& changes);

}  // namespace ruvo::consensus
