#pragma once
// The RLVM costs of two kinds of spend condition.

#include <cstdint>

namespace ruvo::consensus {

enum class ConditionCost : std::uint64_t {
  AGG_SIG = 1200000,
  CREATE_COIN = 1800000,
};

constexpr std::uint64_t value(ConditionCost cost) noexcept { return static_cast<std::uint64_t>(cost); }

}  // namespace ruvo::consensus
