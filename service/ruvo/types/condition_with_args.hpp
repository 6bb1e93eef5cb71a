#pragma once
// One parsed spend condition: its opcode and the byte strings after it.
// A plain value; equal when both fields are.

#include <vector>

#include "base/bytes.hpp"
#include "ruvo/types/condition_opcodes.hpp"

namespace ruvo::types {

struct ConditionWithArgs {
  ConditionOpcode opcode;
  std::vector<ruvo::Bytes> vars;

  friend bool operator==(const ConditionWithArgs&, const ConditionWithArgs&) = default;
};

}  // namespace ruvo::types
