#pragma once
// The coins a spend creates (its CREATE_COIN conditions) and what the spend
// costs: the puzzle's run under the limit, plus 1200000 for each signature
// condition and 1800000 for each CREATE_COIN.
//
// The limit is tested at the head of each condition, before its cost is
// added, and not after the last one: the returned cost may pass `max_cost`
// by the last condition's cost. That is the network's accounting, kept as it
// is; a caller that needs the limit held compares the returned cost itself.
//
// Failures: the run's own (rlvm::EvalError, rlvm::MemoryLimitError); the
// limit passed before a condition: ruvo::util::ValidationError
// BLOCK_COST_EXCEEDS_MAX "compute_additions() for CoinSpend"; a condition
// that is an empty list, or a CREATE_COIN with fewer than three items:
// ruvo::ValueError "condition has too few items"; a result or condition that
// is an atom other than nil: EvalError "first of non-cons"; a pair as puzzle
// hash or amount: ValueError "expected atom"; a puzzle hash of another length
// than 32: the bytes32 error; an amount outside uint64: its range error.
// Any thread.

#include <gmpxx.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "ruvo/types/blockchain_format/coin_spend.hpp"

namespace ruvo::consensus {

// MAX_BLOCK_COST_RLVM of the default constants.
std::uint64_t default_max_cost();

std::pair<std::vector<types::blockchain_format::Coin>, mpz_class> compute_additions_with_cost(
    const types::blockchain_format::CoinSpend& cs, std::uint64_t max_cost = default_max_cost());

std::vector<types::blockchain_format::Coin> compute_additions(const types::blockchain_format::CoinSpend& cs,
                                                             std::uint64_t max_cost = default_max_cost());

}  // namespace ruvo::consensus
