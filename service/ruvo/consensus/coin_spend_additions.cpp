/*
 * Runs a spend's puzzle with its solution, then walks the returned condition list once, adding
 * condition costs to the run's cost and collecting a coin for each CREATE_COIN. Signature
 * conditions only add cost, and other opcodes pass without effect. The shorter entry point reuses
 * the same walk and drops the cost, so the limit and the errors apply there too.
 */
#include "ruvo/consensus/coin_spend_additions.hpp"

#include "base/error_kinds.hpp"
#include "rlvm/casts.hpp"
#include "ruvo/consensus/condition_costs.hpp"
#include "ruvo/consensus/default_constants.hpp"
#include "ruvo/types/condition_opcodes.hpp"
#include "ruvo/util/errors.hpp"

namespace ruvo::consensus {

using types::ConditionOpcode;
using types::blockchain_format::Coin;
using types::blockchain_format::CoinSpend;
using types::blockchain_format::Program;

std::uint64_t default_max_cost() {
  static const std::uint64_t cost = DEFAULT_CONSTANTS().MAX_BLOCK_COST_RLVM.value();
  return cost;
}

namespace {

// The next item of a condition list.
Program next_item(Program::Iterator& it) {
  // Tested before the read, so a short condition ends in a ValueError and not in a dereference of
  // the end iterator.
  if (it == std::default_sentinel) throw ruvo::ValueError("condition has too few items");
  Program item = *it;
  ++it;
  return item;
}

bool is_signature_opcode(ruvo::ByteView op) {
  // Going first, the size test also keeps op[0] from being read on an empty atom.
  if (op.size() != 1) return false;
  return op[0] >= types::value(ConditionOpcode::AGG_SIG_PARENT) && op[0] <= types::value(ConditionOpcode::AGG_SIG_ME);
}

}  // namespace

std::pair<std::vector<Coin>, mpz_class> compute_additions_with_cost(const CoinSpend& cs, std::uint64_t max_cost) {
  const qvrx_rs::bytes32 parent_id = cs.coin.name();
  auto [cost, result] = cs.puzzle_reveal.run_with_cost(max_cost, cs.solution.to_program());
  const mpz_class limit = rlvm::mpz_from_uint64(max_cost);
  std::vector<Coin> additions;
  for (const Program condition : result.as_iter()) {
    // With a limit of 20 and a run cost of 20, a first CREATE_COIN passes, as 20 is not above 20,
    // and raises the cost to 1800020; a second condition of whatever kind then throws here.
    if (cost > limit)
      throw util::ValidationError(util::Err::BLOCK_COST_EXCEEDS_MAX, "compute_additions() for CoinSpend");
    auto items = condition.as_iter();
    auto it = items.begin();
    const Program head = next_item(it);
    if (head.listp()) continue;
    const ruvo::ByteView opcode = head.as_atom();
    if (is_signature_opcode(opcode)) {
      cost += rlvm::mpz_from_uint64(value(ConditionCost::AGG_SIG));
      continue;
    }
    if (!(ConditionOpcode::CREATE_COIN == opcode)) continue;
    cost += rlvm::mpz_from_uint64(value(ConditionCost::CREATE_COIN));
    const Program puzzle_hash = next_item(it);
    const Program amount = next_item(it);
    additions.push_back(Coin{parent_id, qvrx_rs::bytes32(puzzle_hash.as_atom()), qvrx_rs::uint64(amount.as_int())});
  }
  return {std::move(additions), std::move(cost)};
}

std::vector<Coin> compute_additions(const CoinSpend& cs, std::uint64_t max_cost) {
  return compute_additions_with_cost(cs, max_cost).first;
}

}  // namespace ruvo::consensus
