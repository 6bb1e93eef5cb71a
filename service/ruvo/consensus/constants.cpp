/*
 * Applies configuration overrides in three steps: known names are filtered and converted, missing
 * signature-data fields are derived, and the result goes to types::replace in one call. The input
 * record is left untouched.
 */
#include "ruvo/consensus/constants.hpp"

#include <array>
#include <utility>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/hash.hpp"

namespace ruvo::consensus {

namespace {

// The logger is made on the first call and shared by later ones.
const Logger& log() {
  static const Logger logger = ruvo::get_logger("ruvo.consensus.constants");
  return logger;
}

// The signature-data fields derived from AGG_SIG_ME_ADDITIONAL_DATA, each
// with its byte.
constexpr std::array<std::pair<const char*, std::uint8_t>, 6> kDerivedFields = {{
    {"AGG_SIG_PARENT_ADDITIONAL_DATA", 0x2B},
    {"AGG_SIG_PUZZLE_ADDITIONAL_DATA", 0x2C},
    {"AGG_SIG_AMOUNT_ADDITIONAL_DATA", 0x2D},
    {"AGG_SIG_PUZZLE_AMOUNT_ADDITIONAL_DATA", 0x2E},
    {"AGG_SIG_PARENT_AMOUNT_ADDITIONAL_DATA", 0x2F},
    {"AGG_SIG_PARENT_PUZZLE_ADDITIONAL_DATA", 0x30},
}};

// After the first two tests only bytes remain in the variant, so the final std::get cannot fail.
types::ConstantValue to_value(const ConstantInput& input) {
  if (const auto* text = std::get_if<std::string>(&input)) return util::hexstr_to_bytes(*text);
  if (const auto* number = std::get_if<mpz_class>(&input)) return *number;
  return std::get<ruvo::Bytes>(input);
}

}  // namespace

types::ConsensusConstants replace_str_to_bytes(const types::ConsensusConstants& constants,
                                               const ConstantOverrides& changes) {
  util::OrderedMap<std::string, types::ConstantValue> filtered_changes;
  for (const auto& [name, value] : changes) {
    // Unknown names are skipped before conversion, so malformed hexadecimal under such a name
    // raises no error.
    if (!types::has_field(name)) {
      if (name != "NETWORK_TYPE")
        log()->warn("invalid key in network configuration (config.yaml) \"{}\". Ignoring", name);
      continue;
    }
    filtered_changes.insert_or_assign(name, to_value(value));
  }

  if (auto data = filtered_changes.find("AGG_SIG_ME_ADDITIONAL_DATA"); data != filtered_changes.end()) {
    const auto* bytes = std::get_if<ruvo::Bytes>(&data->second);
    if (bytes == nullptr) throw ruvo::TypeError("AGG_SIG_ME_ADDITIONAL_DATA takes bytes, not an integer");
    // A copy, because the inserts below change the map that `bytes` points into.
    const ruvo::Bytes base = *bytes;
    for (const auto& [field, byte] : kDerivedFields) {
      // An explicit value wins wherever it stood in the input, since all overrides were collected
      // before this loop.
      if (filtered_changes.contains(field)) continue;
      ruvo::Bytes message = base;
      message.push_back(byte);
      filtered_changes.insert_or_assign(field, util::std_hash(ruvo::ByteView(message)).to_bytes());
    }
  }

  std::vector<types::ConstantChange> named;
  named.reserve(filtered_changes.size());
  for (const auto& [name, value] : filtered_changes) named.push_back({name, value});
  return types::replace(constants, named);
}

}  // namespace ruvo::consensus
