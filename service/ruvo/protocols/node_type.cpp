/*
 * Turns a number into a NodeType or throws ruvo::ValueError: 2 gives HARVESTER, while 8 throws.
 */
#include "ruvo/protocols/node_type.hpp"

#include <string>

#include "base/error_kinds.hpp"

namespace ruvo::protocols {

NodeType node_type_from_value_or_throw(std::int64_t value) {
  if (auto type = node_type_from_value(value)) return *type;
  throw ruvo::ValueError(std::to_string(value) + " is not a valid NodeType");
}

}  // namespace ruvo::protocols
